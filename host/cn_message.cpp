// XML message objects: the field store and its XML form (docs/protocol.md).
//
// The store keeps fields in insertion order (serialize writes them in that order) with an index by
// their identity (first field number, class id, field id). A field keeps its slot for the life of the
// message, so pointers handed out for nested messages and lists stay valid until that field is
// replaced or made a field of another kind (which changes it in place).
//
// Reading XML is the point where outside input enters, so it is strict: no DTD, no entities beyond
// the predefined and numeric ones, bounded size and nesting, exact attribute sets and strict decimal
// numbers with range checks. Anything else is refused with EINVAL (EFBIG for a document over the
// size limit).
#include "cn_message.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>

#include <pugixml.hpp>

#include "message_types.h"

namespace {

constexpr size_t kMaxDocumentBytes = 64u * 1024 * 1024;
// Message nesting allowed in a document; the root message is level 1.
constexpr int kMaxDepth = 64;

enum class Kind { kInt, kString, kMessage, kMessageList, kIntList, kStringList };

struct KindName {
  Kind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {Kind::kInt, "i"},      {Kind::kString, "s"}, {Kind::kMessage, "m"},
    {Kind::kMessageList, "lm"}, {Kind::kIntList, "li"}, {Kind::kStringList, "ls"},
};

// The kind of a string field whose text is escaped (write_field); it reads as a string.
constexpr char kEscapedStringKind[] = "se";

const char* kind_name(Kind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "";
}

// The C++ type of each message pair, so that a nested message made here (from XML or on first access)
// is an object of its own type and callers may cast the CNMessageBase they get to that type.
// A list read from XML is made a list of the C++ type of its first element's pair, so that the
// caller who asks for it as that type (the usual case) gets it without a conversion.
struct TypeEntry {
  int family;
  int type;
  CNMessageBase* (*make)();
  std::unique_ptr<CNMessageBase::ListBase> (*make_list)(size_t capacity);
  // Appends an empty element of (family, type) to a list made by make_list.
  CNMessageBase& (*append)(CNMessageBase::ListBase& list, int family, int type);
};

template <class T>
CNMessageBase* make_message_of() {
  return new T();
}

template <class T>
std::unique_ptr<CNMessageBase::ListBase> make_list_of(size_t capacity) {
  auto list = std::make_unique<CNMessageBase::List<T>>();
  list->items.reserve(capacity);
  return list;
}

template <class T>
CNMessageBase& append_to(CNMessageBase::ListBase& list, int family, int type) {
  std::vector<T>& items = static_cast<CNMessageBase::List<T>&>(list).items;
  items.emplace_back(CNMessageBase(family, type));
  return items.back();
}

#define IIFACE_TYPE_ENTRY(T) {T::kFamily, T::kType, &make_message_of<T>, &make_list_of<T>, &append_to<T>}
const TypeEntry kTypes[] = {
    IIFACE_TYPE_ENTRY(App::GetClientPropertiesRequest), IIFACE_TYPE_ENTRY(App::GetClientPropertiesResponse),
    IIFACE_TYPE_ENTRY(App::GetSyncWebFolderReq), IIFACE_TYPE_ENTRY(App::GetSyncWebFolderResp),
    IIFACE_TYPE_ENTRY(App::ClientEntityList), IIFACE_TYPE_ENTRY(App::ClientInfo),
    IIFACE_TYPE_ENTRY(App::ClientProps), IIFACE_TYPE_ENTRY(App::IndexingSettings),
    IIFACE_TYPE_ENTRY(App::IndexServerAssociation), IIFACE_TYPE_ENTRY(App::UserCapability),
    IIFACE_TYPE_ENTRY(App::SyncWebFolderInfo), IIFACE_TYPE_ENTRY(EVGui::AnalyticsEngineClientID),
    IIFACE_TYPE_ENTRY(EVGui::IndexServerList), IIFACE_TYPE_ENTRY(EVGui::AnalyticsEngine),
    IIFACE_TYPE_ENTRY(RkEntities::GenericEntity), IIFACE_TYPE_ENTRY(RkEntities::UserEntity),
    IIFACE_TYPE_ENTRY(RkEntities::ClientEntity), IIFACE_TYPE_ENTRY(RkEntities::FolderEntity),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::RKSearchReq), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::SearchCriteria),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::KeywordQuery), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::RKSearchGroup),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::FilterClause), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::FieldValue),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::ValueList), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::RKVeridonSecurityGroup),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::CIServer), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::RequestUser),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::SearchProcessingInfo), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::SearchParameters),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::RKSearchResp), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::Error),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::ResultSet), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::GResultItem),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::FileAttributes), IIFACE_TYPE_ENTRY(Tz8ContentIndexing::ExtraFields),
    IIFACE_TYPE_ENTRY(Tz8ContentIndexing::NameValueMap),
};
#undef IIFACE_TYPE_ENTRY

// The entry of a pair that has a type of its own, or the one of plain CNMessageBase objects.
const TypeEntry& type_entry(int family, int type) {
  static const TypeEntry kPlain = {0, 0, nullptr, &make_list_of<CNMessageBase>, &append_to<CNMessageBase>};
  for (const TypeEntry& t : kTypes)
    if (t.family == family && t.type == type) return t;
  return kPlain;
}

// A new empty message of (family, type); a pair without a type of its own is a plain CNMessageBase.
CNMessageBase* make_message(int family, int type) {
  const TypeEntry& t = type_entry(family, type);
  return t.make ? t.make() : new CNMessageBase(family, type);
}

// A deep copy of any message, as an object of the type of its pair. The types add no data, so copying
// the CNMessageBase part copies everything.
CNMessageBase* clone_message(const CNMessageBase& m) {
  CNMessageBase* copy = make_message(m.family(), m.type());
  *copy = m;
  return copy;
}

// Reads the strict decimal of T at *p (an optional '-' for signed targets only, then digits, within
// T's range) up to the first byte that is not a digit, and moves *p there. The texts read are those
// of the parsed document, which end in a NUL, so no length is taken first.
template <class T>
bool read_decimal(const char** p, T* out) {
  using U = std::make_unsigned_t<T>;
  const char* s = *p;
  const bool negative = std::is_signed<T>::value && *s == '-';
  s += negative;
  if (*s < '0' || *s > '9') return false;
  unsigned long long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, *s - '0', &value)) return false;
  const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
  if (value > limit) return false;
  *out = negative ? T(U(0) - U(value)) : T(value);  // the two's complement of the magnitude
  *p = s;
  return true;
}

// A strict decimal that is the whole of the NUL-terminated text.
template <class T>
bool parse_decimal(const char* text, T* out) {
  return read_decimal(&text, out) && *text == '\0';
}

bool is_blank(const char* s) {
  return s[std::strspn(s, " \t\r\n")] == '\0';
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The field store.

struct CNMessageBase::Impl {
  // One field: its address, its kind and the value of that kind (the union member named by kind).
  struct Field {
    short f1 = 0;
    short f2 = 0;
    unsigned int fid = 0;
    unsigned long cls = 0;
    Kind kind = Kind::kInt;
    union {
      long long number;
      std::string text;
      CNMessageBase* message;  // owned; a pointer so that callers get its slot
      std::unique_ptr<ListBase> messages;
      std::vector<int> ints;
      std::vector<std::string> texts;
    };

    Field() : number(0) {}
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
    ~Field() { drop(); }

    // Makes this new field (an integer 0, holding nothing) a deep copy of other.
    void copy_from(const Field& other) {
      f1 = other.f1;
      f2 = other.f2;
      cls = other.cls;
      fid = other.fid;
      switch (other.kind) {
        case Kind::kInt: number = other.number; break;
        case Kind::kString: new (&text) std::string(other.text); break;
        case Kind::kMessage: message = clone_message(*other.message); break;
        case Kind::kMessageList:
          new (&messages) std::unique_ptr<ListBase>(other.messages ? other.messages->clone() : nullptr);
          break;
        case Kind::kIntList: new (&ints) std::vector<int>(other.ints); break;
        case Kind::kStringList: new (&texts) std::vector<std::string>(other.texts); break;
      }
      kind = other.kind;
    }

    // Makes the field one of `k`, dropping a value of another kind (a new field is an integer 0).
    // A nested message is created by the caller, which knows its pair.
    void become(Kind k) {
      if (kind == k) return;
      drop();
      switch (k) {
        case Kind::kInt: number = 0; break;
        case Kind::kString: new (&text) std::string(); break;
        case Kind::kMessage: message = nullptr; break;
        case Kind::kMessageList: new (&messages) std::unique_ptr<ListBase>(); break;
        case Kind::kIntList: new (&ints) std::vector<int>(); break;
        case Kind::kStringList: new (&texts) std::vector<std::string>(); break;
      }
      kind = k;
    }
    bool set() const {
      switch (kind) {
        case Kind::kMessageList: return messages && messages->size() > 0;
        case Kind::kIntList: return !ints.empty();
        case Kind::kStringList: return !texts.empty();
        default: return true;
      }
    }

   private:
    // Destroys the value; the field is then an integer until become() makes it something else.
    void drop() {
      switch (kind) {
        case Kind::kInt: break;
        case Kind::kString: text.~basic_string(); break;
        case Kind::kMessage: delete message; break;
        case Kind::kMessageList: messages.~unique_ptr(); break;
        case Kind::kIntList: ints.~vector(); break;
        case Kind::kStringList: texts.~vector(); break;
      }
      kind = Kind::kInt;
      number = 0;
    }
  };

  using Key = std::tuple<short, unsigned long, unsigned int>;

  // Most messages hold a handful of fields, which a scan finds faster than a tree and without an
  // allocation per field; the index is built once a message grows past that.
  static constexpr size_t kScannedFields = 16;

  // Fields live in blocks that never move, so that a field keeps its address, and are taken from
  // them in insertion order, which is therefore the order of the blocks. The first block is
  // allocated with the store itself, of the size the message is known to need (a copy, a message
  // read from XML) or of a few fields, which is all that most messages hold; later blocks double.
  // A message therefore costs one allocation for its store and all the fields it is read with.
  struct Block {
    Field* fields;
    size_t size;
    std::unique_ptr<Field[]> owned;  // null for the first block, which is the store's
  };
  static constexpr size_t kKeptFields = 4;
  Block first{nullptr, 0, nullptr};
  std::vector<Block> more;
  size_t count = 0;          // fields taken, over all blocks
  Field* next = nullptr;     // the next free field of the last block
  Field* block_end = nullptr;
  std::unique_ptr<std::map<Key, Field*>> index;  // null while count <= kScannedFields

  // A store with room for `capacity` fields (at least kKeptFields) in its first block.
  static std::unique_ptr<Impl> make(size_t capacity = kKeptFields) {
    capacity = std::max(capacity, kKeptFields);
    // A count no allocation can hold fails as any allocation does (the compiler sees it bounded).
    if (capacity > (PTRDIFF_MAX - sizeof(Impl)) / sizeof(Field)) throw std::bad_alloc();
    static_assert(sizeof(Impl) % alignof(Field) == 0, "the first block follows the store");
    void* raw = ::operator new(sizeof(Impl) + capacity * sizeof(Field));
    Impl* impl = ::new (raw) Impl();
    Field* fields = reinterpret_cast<Field*>(impl + 1);
    for (size_t i = 0; i < capacity; ++i) ::new (fields + i) Field();
    impl->first.fields = impl->next = fields;
    impl->first.size = capacity;
    impl->block_end = fields + capacity;
    return std::unique_ptr<Impl>(impl);
  }
  static std::unique_ptr<Impl> copy_of(const Impl& other) {
    std::unique_ptr<Impl> copy = make(other.count);
    other.all_of([&](const Field& f) {
      Field* field = copy->new_field();
      field->copy_from(f);
      copy->add(field);
      return true;
    });
    return copy;
  }
  ~Impl() {
    for (size_t i = 0; i < first.size; ++i) first.fields[i].~Field();
  }
  // The store and its first block are one allocation (make).
  static void operator delete(void* p) { ::operator delete(p); }

  // Calls visit with every field in insertion order until it returns false; false if it did.
  template <class F>
  bool all_of(F&& visit) const {
    size_t left = count;
    auto in_block = [&](const Block& b) {
      const size_t n = std::min(left, b.size);
      for (size_t i = 0; i < n; ++i)
        if (!visit(b.fields[i])) return false;
      left -= n;
      return true;
    };
    if (!in_block(first)) return false;
    for (const Block& b : more)
      if (!in_block(b)) return false;
    return true;
  }

  // Room for n more fields without a further allocation.
  void reserve(size_t n) {
    if (static_cast<size_t>(block_end - next) < n) new_block(n);
  }
  void new_block(size_t n) {
    if (n > PTRDIFF_MAX / sizeof(Field)) throw std::bad_alloc();  // as in make
    Block& b = more.emplace_back(Block{nullptr, n, std::make_unique<Field[]>(n)});
    b.fields = b.owned.get();
    next = b.fields;
    block_end = next + n;
  }
  // A new field, not yet added.
  Field* new_field() {
    if (next == block_end) new_block(std::max<size_t>(4, count));
    return next++;
  }
  void add(Field* f) {
    ++count;
    if (count == kScannedFields + 1) {
      index = std::make_unique<std::map<Key, Field*>>();
      all_of([this](const Field& g) {
        index->emplace(Key(g.f1, g.cls, g.fid), const_cast<Field*>(&g));
        return true;
      });
    } else if (count > kScannedFields) {
      index->emplace(Key(f->f1, f->cls, f->fid), f);
    }
  }
  Field* find(short f1, unsigned long cls, unsigned int fid) const {
    if (!index) {
      const Field* found = nullptr;
      all_of([&](const Field& f) {
        if (f.fid == fid && f.f1 == f1 && f.cls == cls) found = &f;
        return !found;
      });
      return const_cast<Field*>(found);
    }
    auto it = index->find(Key(f1, cls, fid));
    return it == index->end() ? nullptr : it->second;
  }
  // The field at that address made of `kind`, created when absent. A field that is only reached (a
  // list or nested message asked for) keeps the second field number it was written with; one that is
  // created or replaced takes f2.
  Field& slot(short f1, short f2, unsigned long cls, unsigned int fid, Kind kind) {
    Field* f = find(f1, cls, fid);
    if (!f) {
      f = new_field();
      f->f1 = f1;
      f->f2 = f2;
      f->cls = cls;
      f->fid = fid;
      f->become(kind);
      add(f);
    }
    if (f->kind != kind) {
      f->become(kind);
      f->f2 = f2;
    }
    if (f->f2 != f2 && !f->set()) f->f2 = f2;  // an empty list is as good as absent
    return *f;
  }
  // The same for a setter, which always writes f2.
  Field& written(short f1, short f2, unsigned long cls, unsigned int fid, Kind kind) {
    Field& f = slot(f1, f2, cls, fid, kind);
    f.f2 = f2;
    return f;
  }
};

CNMessageBase::CNMessageBase(int family, int type) : family_(family), type_(type) {}

CNMessageBase::CNMessageBase(const CNMessageBase& other)
    : family_(other.family_), type_(other.type_),
      impl_(other.impl_ ? Impl::copy_of(*other.impl_) : nullptr) {}

CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other) {
  if (this != &other) {
    std::unique_ptr<Impl> copy = other.impl_ ? Impl::copy_of(*other.impl_) : nullptr;
    family_ = other.family_;
    type_ = other.type_;
    impl_ = std::move(copy);
  }
  return *this;
}

// A moved-from message is empty (a null store reads as no fields) and keeps its pair.
CNMessageBase::CNMessageBase(CNMessageBase&& other) noexcept
    : family_(other.family_), type_(other.type_), impl_(std::move(other.impl_)) {}

CNMessageBase& CNMessageBase::operator=(CNMessageBase&& other) noexcept {
  if (this != &other) {
    family_ = other.family_;
    type_ = other.type_;
    impl_ = std::move(other.impl_);
  }
  return *this;
}

CNMessageBase::~CNMessageBase() = default;

namespace {
CNMessageBase::Impl& store(std::unique_ptr<CNMessageBase::Impl>& impl) {
  if (!impl) impl = CNMessageBase::Impl::make();
  return *impl;
}

// The store with room for n more fields without a further allocation.
CNMessageBase::Impl& store_for(std::unique_ptr<CNMessageBase::Impl>& impl, size_t n) {
  if (!impl) impl = CNMessageBase::Impl::make(n);
  else impl->reserve(n);
  return *impl;
}
}  // namespace

void CNMessageBase::setint64(short f1, short f2, long long value, unsigned long cls, unsigned int fid) {
  store(impl_).written(f1, f2, cls, fid, Kind::kInt).number = value;
}

void CNMessageBase::setstring(short f1, short f2, const std::string& value, unsigned long cls,
                              unsigned int fid) {
  store(impl_).written(f1, f2, cls, fid, Kind::kString).text = value;
}

void CNMessageBase::setObjectAccessor(const void* object, short f1, short f2, unsigned long cls,
                                      unsigned int fid) {
  if (!object) return;
  CNMessageBase* copy = clone_message(*static_cast<const CNMessageBase*>(object));
  Impl::Field& f = store(impl_).written(f1, f2, cls, fid, Kind::kMessage);
  delete f.message;
  f.message = copy;
}

CNMessageBase** CNMessageBase::getObjectAccessor(bool create, bool, short f1, short f2,
                                                 unsigned long cls, unsigned int fid, int family,
                                                 int type) {
  Impl::Field* f = impl_ ? impl_->find(f1, cls, fid) : nullptr;
  if (!f || f->kind != Kind::kMessage) {
    if (!create) return nullptr;
    f = &store(impl_).slot(f1, f2, cls, fid, Kind::kMessage);
  }
  if (!f->message) {
    f->message = make_message(family, type);
  } else if (f->message->family() != family || f->message->type() != type) {
    // Asked as another type than it holds: re-type it, so that the object is of the type asked for.
    CNMessageBase* retyped = make_message(family, type);
    retyped->impl_ = std::move(f->message->impl_);
    delete f->message;
    f->message = retyped;
  }
  return &f->message;
}

std::unique_ptr<CNMessageBase::ListBase>* CNMessageBase::list_slot(short f1, short f2,
                                                                   unsigned long cls,
                                                                   unsigned int fid, bool) {
  // Lists are created on any access (see getlistobject): an empty list reads as an absent one.
  return &store(impl_).slot(f1, f2, cls, fid, Kind::kMessageList).messages;
}

std::vector<int>* CNMessageBase::getlistint(short f1, short f2, unsigned long cls, unsigned int fid,
                                            bool) {
  return &store(impl_).slot(f1, f2, cls, fid, Kind::kIntList).ints;
}

std::vector<std::string>* CNMessageBase::getliststring(short f1, short f2, unsigned long cls,
                                                       unsigned int fid, bool) {
  return &store(impl_).slot(f1, f2, cls, fid, Kind::kStringList).texts;
}

bool CNMessageBase::isSet(short f1, unsigned long cls, unsigned long fid) const {
  if (!impl_ || fid > std::numeric_limits<unsigned int>::max()) return false;
  const Impl::Field* f = impl_->find(f1, cls, static_cast<unsigned int>(fid));
  return f && f->set();
}

long long CNMessageBase::getint64(short f1, unsigned long cls, unsigned int fid) const {
  const Impl::Field* f = impl_ ? impl_->find(f1, cls, fid) : nullptr;
  return f && f->kind == Kind::kInt ? f->number : 0;
}

std::string CNMessageBase::getstring(short f1, short f2, unsigned long cls, unsigned int fid) const {
  return getstringByRef(f1, f2, cls, fid);
}

const std::string& CNMessageBase::getstringByRef(short f1, short, unsigned long cls,
                                                 unsigned int fid) const {
  static const std::string kEmpty;
  const Impl::Field* f = impl_ ? impl_->find(f1, cls, fid) : nullptr;
  return f && f->kind == Kind::kString ? f->text : kEmpty;
}

// ---------------------------------------------------------------------------------------------------
// Writing XML.
//
// The text is appended directly, without building a document first. The bytes are those of the
// layout in docs/protocol.md with no declaration and no formatting: an element without content is
// written as <name .../>, and character data escapes '&', '<', '>' and the control characters other
// than tab, line feed and carriage return (as two-digit character references).

namespace {

// Whether each byte of character data is written as a reference. A carriage return is one: a reader
// of XML turns a literal one into a newline, but keeps the one a reference gives.
constexpr std::array<bool, 256> text_escapes() {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 32; ++c) escaped[c] = c != '\t' && c != '\n';
  escaped['&'] = escaped['<'] = escaped['>'] = true;
  return escaped;
}
constexpr std::array<bool, 256> kTextEscapes = text_escapes();

// The text being written, gathered in pieces of the size of the output's tokens: they are copied
// into a buffer here, which is appended to the output once full, so that each piece costs a copy
// rather than a call. The writer flushes it at the end (not a destructor, as appending may throw).
class XmlOut {
 public:
  explicit XmlOut(std::string& out) : out_(out) {}
  XmlOut(const XmlOut&) = delete;
  XmlOut& operator=(const XmlOut&) = delete;

  XmlOut& put(std::string_view s) {
    if (s.size() > sizeof buf_ - used_) {
      flush();
      if (s.size() > sizeof buf_) {
        out_.append(s.data(), s.size());
        return *this;
      }
    }
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
    return *this;
  }
  XmlOut& put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
    return *this;
  }
  template <class T>
  XmlOut& number(T value) {
    constexpr size_t kDigits = std::numeric_limits<T>::digits10 + 2;  // and a sign
    if (sizeof buf_ - used_ < kDigits) flush();
    used_ = static_cast<size_t>(std::to_chars(buf_ + used_, buf_ + sizeof buf_, value).ptr - buf_);
    return *this;
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  size_t used_ = 0;
  char buf_[4096];
};

}  // namespace

// A field's address as written in its "a" attribute.
struct FieldAddress {
  short f1 = 0;
  short f2 = 0;
  unsigned long cls = 0;
  unsigned int fid = 0;
};

struct MessageXml {
  static bool write(const CNMessageBase& m, XmlOut& out);
  static bool write_field(const CNMessageBase::Impl::Field& f, XmlOut& out);
  static size_t size_hint(const CNMessageBase& m);
  static int read(CNMessageBase& m, pugi::xml_node node, int depth);
  static int read_field(CNMessageBase& m, pugi::xml_node node, int depth);
  static int read_value(CNMessageBase& m, pugi::xml_node node, const FieldAddress& a, Kind kind, bool escaped);
  static CNMessageBase::Impl::Field& written(CNMessageBase& m, const FieldAddress& a, Kind kind) {
    return store(m.impl_).written(a.f1, a.f2, a.cls, a.fid, kind);
  }
};

namespace {

// The length of the character of XML 1.0 that begins at p (well-formed UTF-8 of a tab, newline,
// carriage return, or a code point from U+0020 on other than a surrogate, U+FFFE and U+FFFF), or 0
// when the bytes there are none.
size_t xml_char_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const bool ok = c == 0xE0 ? cont(1, 0xA0) : c == 0xED ? cont(1, 0x80, 0x9F) : cont(1);
    if (!ok || !cont(2)) return 0;
    if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const bool ok = c == 0xF0 ? cont(1, 0x90) : c == 0xF4 ? cont(1, 0x80, 0x8F) : cont(1);
    return ok && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Whether XML 1.0 character data can hold text exactly: it is characters of XML (above) and nothing
// else. Plain ASCII, the usual text, is judged a byte at a time without decoding.
bool xml_carries(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p != end) {
    if (*p >= 0x20 && *p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = xml_char_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// The escaped form of a text XML cannot hold: each byte that is not part of a character of XML, and
// every '%', as '%' and two hex digits; the rest, characters of XML, as they are.
std::string percent_escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p != end) {
    const size_t n = *p == '%' ? 0 : xml_char_length(p, end);
    if (n == 0) {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

// Appends text as character data. XML cannot carry a NUL character; a text holding one is refused
// rather than cut short (write_string escapes such texts before they come here).
bool write_text(std::string_view text, XmlOut& out) {
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!kTextEscapes[c]) continue;
    out.put(std::string_view(run, static_cast<size_t>(p - run)));
    run = p + 1;
    switch (c) {
      case '\0': return false;
      case '&': out.put("&amp;"); break;
      case '<': out.put("&lt;"); break;
      case '>': out.put("&gt;"); break;
      default: {
        const char ref[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10), ';'};
        out.put(std::string_view(ref, sizeof ref));
      }
    }
  }
  out.put(std::string_view(run, static_cast<size_t>(end - run)));
  return true;
}

// Appends <tag>text</tag>, or <tag/> for an empty text.
bool write_text_element(std::string_view tag, std::string_view text, XmlOut& out) {
  if (text.empty()) {
    out.put('<').put(tag).put("/>");
    return true;
  }
  out.put('<').put(tag).put('>');
  if (!write_text(text, out)) return false;
  out.put("</").put(tag).put('>');
  return true;
}

// One element of a string list: <v>text</v>, or <ve>escaped text</ve> for a text XML cannot hold.
bool write_list_string(const std::string& text, XmlOut& out) {
  if (xml_carries(text)) return write_text_element("v", text, out);
  return write_text_element("ve", percent_escaped(text), out);
}

// Reverses percent_escaped into out; false for a '%' that two hex digits do not follow.
bool percent_unescaped(std::string_view text, std::string& out) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

}  // namespace

bool MessageXml::write(const CNMessageBase& m, XmlOut& out) {
  out.put("<msg family=\"").number(m.family_).put("\" type=\"").number(m.type_).put('"');
  bool open = false;
  const bool written = !m.impl_ || m.impl_->all_of([&](const CNMessageBase::Impl::Field& f) {
    if (!f.set()) return true;
    if (!open) {
      out.put('>');
      open = true;
    }
    return write_field(f, out);
  });
  if (!written) return false;
  out.put(open ? "</msg>" : "/>");
  return true;
}

bool MessageXml::write_field(const CNMessageBase::Impl::Field& f, XmlOut& out) {
  out.put("<f a=\"").number(f.f1).put(',').number(f.f2).put(',').number(f.cls).put(',').number(f.fid);
  // A string that XML cannot hold as it is travels escaped, under a kind of its own.
  const bool escaped = f.kind == Kind::kString && !xml_carries(f.text);
  out.put("\" k=\"").put(escaped ? kEscapedStringKind : kind_name(f.kind)).put('"');
  switch (f.kind) {
    case Kind::kInt:
      out.put('>').number(f.number).put("</f>");
      return true;
    case Kind::kString:
      if (f.text.empty()) {
        out.put("/>");
        return true;
      }
      out.put('>');
      if (!write_text(escaped ? percent_escaped(f.text) : f.text, out)) return false;
      break;
    case Kind::kMessage:
      out.put('>');
      if (!write(*f.message, out)) return false;
      break;
    case Kind::kMessageList:
      out.put('>');
      for (size_t i = 0; i < f.messages->size(); ++i)
        if (!write(f.messages->at(i), out)) return false;
      break;
    case Kind::kIntList:
      out.put('>');
      for (int v : f.ints) out.put("<v>").number(v).put("</v>");
      break;
    case Kind::kStringList:
      out.put('>');
      for (const std::string& v : f.texts)
        if (!write_list_string(v, out)) return false;
      break;
  }
  out.put("</f>");
  return true;
}

// About the length of m's text, for room reserved before writing it, so that a long text is not
// copied as it grows: the tags at the sizes the usual numbers give, the texts unescaped.
size_t MessageXml::size_hint(const CNMessageBase& m) {
  size_t n = 40;  // <msg family="..." type="..."></msg>
  if (m.impl_) m.impl_->all_of([&](const CNMessageBase::Impl::Field& f) {
    if (!f.set()) return true;
    n += 42;  // <f a="..." k="..."></f>, the address of a few field numbers and two schema numbers
    switch (f.kind) {
      case Kind::kInt: n += 10; break;
      case Kind::kString: n += f.text.size(); break;
      case Kind::kMessage: n += size_hint(*f.message); break;
      case Kind::kMessageList:
        for (size_t i = 0; i < f.messages->size(); ++i) n += size_hint(f.messages->at(i));
        break;
      case Kind::kIntList: n += f.ints.size() * 12; break;
      case Kind::kStringList:
        for (const std::string& v : f.texts) n += 7 + v.size();
        break;
    }
    return true;
  });
  return n;
}

int CNMessageBase::serialize(std::string& xml, bool) const {
  xml.clear();
  xml.reserve(MessageXml::size_hint(*this));
  XmlOut out(xml);
  if (!MessageXml::write(*this, out)) {
    xml.clear();
    return EINVAL;
  }
  out.flush();
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Reading XML.
//
// The document is parsed by pugixml and its tree walked once. The root's children are checked
// before any of them is read, and a nested message or a list is stored only once all of it is read,
// so that a fault leaves the fields read before it and nothing of the field at fault. Each call into
// pugixml is one out of line, so the walk makes as few as it can per node.

namespace {

// A node whose null test costs no call (pugixml's own is out of line).
struct DomNode : pugi::xml_node {
  DomNode(pugi::xml_node n) : pugi::xml_node(n) {}  // NOLINT: converts like the node it is
  bool null() const { return !_root; }
};

// Whether the C string s is exactly name.
bool is_name(const char* s, std::string_view name) {
  for (char c : name)
    if (*s++ != c) return false;
  return *s == '\0';
}

// The values of exactly the two attributes `first` and `second` of `node`, in either order, or false.
// pugixml keeps a repeated attribute, so exactly two attributes with two distinct known names means
// each is there once. A parsed attribute's name is never empty and the null attribute's is, so the
// name tells the end of the list.
bool two_attributes(pugi::xml_node node, std::string_view first, std::string_view second,
                    const char** first_value, const char** second_value) {
  *first_value = nullptr;
  *second_value = nullptr;
  pugi::xml_attribute a = node.first_attribute();
  for (int seen = 0;; ++seen, a = a.next_attribute()) {
    const char* name = a.name();
    if (!*name) break;
    if (seen == 2) return false;
    if (is_name(name, first)) {
      *first_value = a.value();
    } else if (is_name(name, second)) {
      *second_value = a.value();
    } else {
      return false;
    }
  }
  return *first_value && *second_value;
}

// The text content, NUL-terminated, of an element that may hold only text (character data, no
// elements), or null. The usual single piece is returned in place; several are joined in *joined.
const char* element_text(DomNode node, std::string* joined) {
  DomNode c = node.first_child();
  if (c.null()) return "";
  auto is_text = [](pugi::xml_node n) {
    const pugi::xml_node_type t = n.type();
    return t == pugi::node_pcdata || t == pugi::node_cdata;
  };
  if (!is_text(c)) return nullptr;
  DomNode next = c.next_sibling();
  if (next.null()) return c.value();
  joined->assign(c.value());
  for (c = next; !c.null(); c = c.next_sibling()) {
    if (!is_text(c)) return nullptr;
    joined->append(c.value());
  }
  return joined->c_str();
}

// The children of a container element, elements and text alike: room enough for its elements.
size_t child_bound(DomNode node) {
  size_t n = 0;
  for (DomNode c = node.first_child(); !c.null(); c = c.next_sibling()) ++n;
  return n;
}

// Calls read(element, its name) for each element child of a container element, which may hold
// nothing but elements called `name` (or `other`, when given) and blank text; false for anything
// else or once read returns false. Processing instructions and declarations are not parsed, so only
// elements have names, and the name tells an element without asking for its type.
template <class F>
bool for_each_element(DomNode node, std::string_view name, std::string_view other, F&& read) {
  for (DomNode c = node.first_child(); !c.null(); c = c.next_sibling()) {
    const char* n = c.name();
    if (!*n) {
      if (c.type() == pugi::node_pcdata && is_blank(c.value())) continue;
      return false;
    }
    if (!is_name(n, name) && (other.empty() || !is_name(n, other))) return false;
    if (!read(c, n)) return false;
  }
  return true;
}

bool parse_address(const char* p, FieldAddress* a) {
  return read_decimal(&p, &a->f1) && *p++ == ',' && read_decimal(&p, &a->f2) && *p++ == ',' &&
         read_decimal(&p, &a->cls) && *p++ == ',' && read_decimal(&p, &a->fid) && *p == '\0';
}

bool parse_pair(pugi::xml_node msg, int* family, int* type) {
  const char* f = nullptr;
  const char* t = nullptr;
  return two_attributes(msg, "family", "type", &f, &t) && parse_decimal(f, family) && parse_decimal(t, type);
}

}  // namespace

// Reads the fields of <msg> element `node` (already checked to be of m's pair) into m.
int MessageXml::read(CNMessageBase& m, pugi::xml_node node, int depth) {
  if (depth > kMaxDepth) return EINVAL;
  size_t bound = 0;  // room for the fields
  if (depth == 1) {
    // The root's children are all checked before any is read; the check counts them on the way.
    auto count = [&bound](DomNode, const char*) {
      ++bound;
      return true;
    };
    if (!for_each_element(node, "f", {}, count)) return EINVAL;
  } else {
    bound = child_bound(node);
  }
  if (bound == 0) return 0;
  store_for(m.impl_, bound);
  int r = 0;
  const bool read = for_each_element(node, "f", {}, [&](DomNode f, const char*) {
    return (r = read_field(m, f, depth)) == 0;
  });
  return read ? 0 : r ? r : EINVAL;
}

namespace {

// A new message read from <msg> element `node` at nesting level `depth`, or null.
CNMessageBase* read_message(pugi::xml_node node, int depth) {
  int family = 0;
  int type = 0;
  if (!parse_pair(node, &family, &type)) return nullptr;
  std::unique_ptr<CNMessageBase> m(make_message(family, type));
  if (MessageXml::read(*m, node, depth) != 0) return nullptr;
  return m.release();
}

// The one <msg> element of `node` at nesting level `depth`, or null.
CNMessageBase* read_nested(DomNode node, int depth) {
  std::unique_ptr<CNMessageBase> nested;
  size_t count = 0;
  const bool read = for_each_element(node, "msg", {}, [&](DomNode item, const char*) {
    if (++count > 1) return false;
    nested.reset(read_message(item, depth));
    return nested != nullptr;
  });
  return read ? nested.release() : nullptr;
}

// The list of <msg> elements of `node` at nesting level `depth`, or null.
std::unique_ptr<CNMessageBase::ListBase> read_message_list(DomNode node, int depth) {
  std::unique_ptr<CNMessageBase::ListBase> list;
  const TypeEntry* entry = nullptr;
  const bool read = for_each_element(node, "msg", {}, [&](DomNode item, const char*) {
    int family = 0;
    int type = 0;
    if (!parse_pair(item, &family, &type)) return false;
    if (!list) {
      entry = &type_entry(family, type);
      list = entry->make_list(child_bound(node));
    }
    return MessageXml::read(entry->append(*list, family, type), item, depth) == 0;
  });
  if (!read) return nullptr;
  // Whatever its children, a list without elements reads as an absent one.
  return list ? std::move(list) : std::make_unique<CNMessageBase::List<CNMessageBase>>();
}

bool read_int_list(DomNode node, std::vector<int>* values) {
  std::string joined;
  values->reserve(child_bound(node));
  return for_each_element(node, "v", {}, [&](DomNode item, const char*) {
    int v = 0;
    const char* text = element_text(item, &joined);
    if (!text || !parse_decimal(text, &v)) return false;
    values->push_back(v);
    return true;
  });
}

// The elements of a string list: <v> with the text as it is, <ve> with it escaped.
bool read_string_list(DomNode node, std::vector<std::string>* values) {
  std::string joined;
  values->reserve(child_bound(node));
  return for_each_element(node, "v", "ve", [&](DomNode item, const char* name) {
    const char* text = element_text(item, &joined);
    if (!text) return false;
    if (!is_name(name, "ve")) {
      values->emplace_back(text);
      return true;
    }
    values->emplace_back();
    return percent_unescaped(text, values->back());
  });
}

bool kind_from_name(const char* name, Kind* kind, bool* escaped) {
  *escaped = is_name(name, kEscapedStringKind);
  if (*escaped) {
    *kind = Kind::kString;
    return true;
  }
  for (const KindName& k : kKindNames) {
    if (is_name(name, k.name)) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

}  // namespace

int MessageXml::read_field(CNMessageBase& m, pugi::xml_node node, int depth) {
  FieldAddress a;
  Kind kind = Kind::kInt;
  bool escaped = false;
  const char* address = nullptr;
  const char* kind_text = nullptr;
  if (!two_attributes(node, "a", "k", &address, &kind_text) || !parse_address(address, &a) ||
      !kind_from_name(kind_text, &kind, &escaped))
    return EINVAL;
  switch (kind) {
    case Kind::kInt:
    case Kind::kString:
      return read_value(m, node, a, kind, escaped);
    case Kind::kMessage: {
      CNMessageBase* nested = read_nested(node, depth + 1);
      if (!nested) return EINVAL;
      CNMessageBase::Impl::Field& f = written(m, a, Kind::kMessage);
      delete f.message;
      f.message = nested;
      return 0;
    }
    case Kind::kMessageList: {
      std::unique_ptr<CNMessageBase::ListBase> list = read_message_list(node, depth + 1);
      if (!list) return EINVAL;
      written(m, a, Kind::kMessageList).messages = std::move(list);
      return 0;
    }
    case Kind::kIntList: {
      std::vector<int> values;
      if (!read_int_list(node, &values)) return EINVAL;
      written(m, a, Kind::kIntList).ints = std::move(values);
      return 0;
    }
    case Kind::kStringList: {
      std::vector<std::string> values;
      if (!read_string_list(node, &values)) return EINVAL;
      written(m, a, Kind::kStringList).texts = std::move(values);
      return 0;
    }
  }
  return EINVAL;
}

// An integer or string field.
int MessageXml::read_value(CNMessageBase& m, pugi::xml_node node, const FieldAddress& a, Kind kind,
                           bool escaped) {
  std::string joined;
  const char* text = element_text(node, &joined);
  if (!text) return EINVAL;
  if (kind == Kind::kInt) {
    long long number = 0;
    if (!parse_decimal(text, &number)) return EINVAL;
    written(m, a, Kind::kInt).number = number;
    return 0;
  }
  if (!escaped) {
    written(m, a, Kind::kString).text.assign(text);
    return 0;
  }
  std::string bytes;
  if (!percent_unescaped(text, bytes)) return EINVAL;
  written(m, a, Kind::kString).text = std::move(bytes);
  return 0;
}

int CNMessageBase::unserialize(const std::string& xml) {
  impl_.reset();
  if (xml.size() > kMaxDocumentBytes) return EFBIG;
  // XML has no NUL character; the parser would take one for the end of the document.
  if (xml.find('\0') != std::string::npos) return EINVAL;

  // DOCTYPE is parsed only to be refused; character data made only of blanks is kept where it is an
  // element's only content, so that a string of blanks survives. Fragment mode keeps text outside the
  // root (which the document mode drops silently) so that it can be refused.
  const unsigned int flags = pugi::parse_minimal | pugi::parse_escapes | pugi::parse_cdata |
                             pugi::parse_ws_pcdata_single | pugi::parse_doctype |
                             pugi::parse_fragment;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8)) return EINVAL;

  DomNode root = pugi::xml_node();
  for (DomNode c = doc.first_child(); !c.null(); c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata && is_blank(c.value())) continue;
    if (c.type() != pugi::node_element || !root.null()) return EINVAL;  // a DOCTYPE, stray text, two roots
    root = c;
  }
  int family = 0;
  int type = 0;
  if (root.null() || !is_name(root.name(), "msg") || !parse_pair(root, &family, &type) || family != family_ ||
      type != type_)
    return EINVAL;
  return MessageXml::read(*this, root, 1);
}
