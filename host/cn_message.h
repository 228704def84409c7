// XML message objects.
//
// A message is identified by (family, type) and holds fields addressed by two field numbers and two
// schema numbers (class id, field id). A field's identity is (first field number, class id, field id);
// the second field number is carried along and written out. Fields are 64-bit integers, strings,
// nested messages, or lists of messages, 32-bit integers or strings. Serialization is the XML of
// docs/protocol.md. Objects are copyable (deep copies) and used by one thread at a time.
//
// Message types (message_types.h) derive from CNMessageBase without adding data, so a list of one
// type is a std::vector of that type and a nested object is reached as a CNMessageBase.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

class CNMessageBase {
 public:
  CNMessageBase(int family, int type);
  CNMessageBase(const CNMessageBase& other);
  CNMessageBase& operator=(const CNMessageBase& other);
  CNMessageBase(CNMessageBase&& other) noexcept;
  CNMessageBase& operator=(CNMessageBase&& other) noexcept;
  virtual ~CNMessageBase();

  int family() const { return family_; }
  int type() const { return type_; }

  void setint64(short f1, short f2, long long value, unsigned long cls, unsigned int fid);
  void setstring(short f1, short f2, const std::string& value, unsigned long cls, unsigned int fid);
  // Stores a deep copy of *object (a CNMessageBase or a type derived from it) in the field.
  void setObjectAccessor(const void* object, short f1, short f2, unsigned long cls, unsigned int fid);
  // The nested message of the field. With create true an absent field is created as an empty message
  // of (family, type); with create false an absent field yields null. The object is of the C++ type of
  // (family, type) (message_types.h), so it may be cast to that type; a nested message held as
  // another pair is re-typed to the pair asked for, keeping its fields. A field of another kind counts
  // as absent (and with create true is replaced). The returned pointer to pointer
  // stays valid until the field is replaced or the message destroyed. The second bool is reserved.
  CNMessageBase** getObjectAccessor(bool create, bool, short f1, short f2, unsigned long cls,
                                    unsigned int fid, int family, int type);

  // The field's list. With create true an absent field is created empty; with create false an absent
  // field yields a pointer to an empty list owned by this message (appending to it is allowed and
  // stores the field). Elements of a message list come back as T whatever type appended them.
  template <class T>
  std::vector<T>* getlistobject(short f1, short f2, unsigned long cls, unsigned int fid, bool create);
  std::vector<int>* getlistint(short f1, short f2, unsigned long cls, unsigned int fid, bool create);
  std::vector<std::string>* getliststring(short f1, short f2, unsigned long cls, unsigned int fid,
                                          bool create);

  bool isSet(short f1, unsigned long cls, unsigned long fid) const;
  // An absent or non-integer field reads as 0; an absent or non-string field as "".
  long long getint64(short f1, unsigned long cls, unsigned int fid) const;
  std::string getstring(short f1, short f2, unsigned long cls, unsigned int fid) const;
  const std::string& getstringByRef(short f1, short f2, unsigned long cls, unsigned int fid) const;

  // Returns 0 and the XML text. The bool is reserved (false). A string that XML 1.0 cannot hold as it
  // is (a NUL or another control byte, bytes that are not UTF-8) is written escaped (docs/protocol.md),
  // so every string travels exactly; EINVAL is left for a message that cannot be written.
  int serialize(std::string& xml, bool) const;
  // Replaces this message's fields by those of the XML text. 0 on success, nonzero on any text it
  // cannot read (the message then holds whatever was read before the fault). Never reads a file or
  // expands an entity. EFBIG for a document over 64 MiB, EINVAL for everything else it refuses: XML
  // that does not parse (then no field is read), a DOCTYPE, a root other than one <msg> of this
  // message's family and type, text outside the root, bad numbers, unknown kinds, deeper nesting
  // than 64 messages.
  int unserialize(const std::string& xml);

  struct Impl;  // the field store

  // Type-erased list of messages: lists hold std::vector<T> of the type last asked for.
  struct ListBase {
    virtual ~ListBase() = default;
    virtual size_t size() const = 0;
    virtual CNMessageBase& at(size_t i) = 0;
    virtual std::unique_ptr<ListBase> clone() const = 0;
    virtual const std::type_info& element_type() const = 0;
  };
  template <class T>
  struct List : ListBase {
    std::vector<T> items;
    size_t size() const override { return items.size(); }
    CNMessageBase& at(size_t i) override { return items[i]; }
    std::unique_ptr<ListBase> clone() const override { return std::make_unique<List<T>>(*this); }
    const std::type_info& element_type() const override { return typeid(T); }
  };

 private:
  friend struct MessageXml;  // the XML reader and writer (cn_message.cpp)

  // The holder of the field's list, or null when the field is absent and create is false.
  std::unique_ptr<ListBase>* list_slot(short f1, short f2, unsigned long cls, unsigned int fid,
                                       bool create);
  int family_;
  int type_;
  std::unique_ptr<Impl> impl_;
};

// A list asked for as another element type than it holds is converted element by element (every
// message type is constructible from a CNMessageBase), so the pointer returned by an earlier call for
// another type is invalidated. Asking with create false for an absent field creates the field empty:
// an empty list and an absent one read the same, and serialize writes no empty lists.
template <class T>
std::vector<T>* CNMessageBase::getlistobject(short f1, short f2, unsigned long cls, unsigned int fid,
                                             bool create) {
  static_assert(std::is_base_of<CNMessageBase, T>::value, "lists hold messages");
  std::unique_ptr<ListBase>* slot = list_slot(f1, f2, cls, fid, /*create=*/true);
  if (!*slot) *slot = std::make_unique<List<T>>();
  if ((*slot)->element_type() != typeid(T)) {
    auto converted = std::make_unique<List<T>>();
    converted->items.reserve((*slot)->size());
    for (size_t i = 0; i < (*slot)->size(); ++i) converted->items.emplace_back(std::move((*slot)->at(i)));
    *slot = std::move(converted);
  }
  return &static_cast<List<T>*>(slot->get())->items;
}
