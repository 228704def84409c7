// XML message objects: the field store and its XML form (docs/protocol.md).
//
// The store keeps fields in insertion order (serialize writes them in that order) with an index by
// their identity (first field number, class id, field id). A field keeps its slot for the life of the
// message: setting a field of another kind changes it in place, so pointers handed out for nested
// messages and lists stay valid until that field is replaced.
//
// Reading XML is the point where outside input enters, so it is strict: no DTD, no entities beyond
// the predefined and numeric ones, bounded size and nesting, exact attribute sets and strict decimal
// numbers with range checks. Anything else is refused with EINVAL (EFBIG for a document over the
// size limit).
#include "cn_message.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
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

const char* kind_name(Kind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "";
}

bool kind_from_name(std::string_view name, Kind* kind) {
  for (const KindName& k : kKindNames) {
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

// The C++ type of each message pair, so that a nested message made here (from XML or on first access)
// is an object of its own type and callers may cast the CNMessageBase they get to that type.
struct TypeEntry {
  int family;
  int type;
  CNMessageBase* (*make)();
};

template <class T>
CNMessageBase* make_message_of() {
  return new T();
}

#define IIFACE_TYPE_ENTRY(T) {T::kFamily, T::kType, &make_message_of<T>}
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

// A new empty message of (family, type); a pair without a type of its own is a plain CNMessageBase.
CNMessageBase* make_message(int family, int type) {
  for (const TypeEntry& t : kTypes)
    if (t.family == family && t.type == type) return t.make();
  return new CNMessageBase(family, type);
}

// A deep copy of any message, as an object of the type of its pair. The types add no data, so copying
// the CNMessageBase part copies everything.
CNMessageBase* clone_message(const CNMessageBase& m) {
  CNMessageBase* copy = make_message(m.family(), m.type());
  *copy = m;
  return copy;
}

// Strict decimal: an optional '-' (signed targets only), digits, nothing else, within T's range.
template <class T>
bool parse_decimal(std::string_view text, T* out) {
  if (text.empty() || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

bool is_blank(const char* s) {
  return s[std::strspn(s, " \t\r\n")] == '\0';
}

class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  void write(const void* data, size_t size) override { out_->append(static_cast<const char*>(data), size); }

 private:
  std::string* out_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The field store.

struct CNMessageBase::Impl {
  struct Field {
    short f1 = 0;
    short f2 = 0;
    unsigned long cls = 0;
    unsigned int fid = 0;
    Kind kind = Kind::kInt;
    long long number = 0;
    std::string text;
    CNMessageBase* message = nullptr;  // owned; kMessage only (a pointer so that callers get its slot)
    std::unique_ptr<ListBase> messages;
    std::vector<int> ints;
    std::vector<std::string> texts;

    Field() = default;
    Field(const Field& other)
        : f1(other.f1), f2(other.f2), cls(other.cls), fid(other.fid), kind(other.kind),
          number(other.number), text(other.text),
          message(other.message ? clone_message(*other.message) : nullptr),
          messages(other.messages ? other.messages->clone() : nullptr), ints(other.ints),
          texts(other.texts) {}
    Field& operator=(const Field&) = delete;
    ~Field() { delete message; }

    // Makes the field one of `kind`, dropping a value of another kind.
    void become(Kind k) {
      if (kind == k) return;
      number = 0;
      text.clear();
      delete message;
      message = nullptr;
      messages.reset();
      ints.clear();
      texts.clear();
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
  };

  using Key = std::tuple<short, unsigned long, unsigned int>;

  // Most messages hold a handful of fields, which a scan finds faster than a tree and without an
  // allocation per field; the index is built once a message grows past that.
  static constexpr size_t kScannedFields = 16;

  std::vector<std::unique_ptr<Field>> fields;  // insertion order
  std::map<Key, Field*> index;                 // empty while fields.size() <= kScannedFields

  Impl() = default;
  Impl(const Impl& other) {
    fields.reserve(other.fields.size());
    for (const auto& f : other.fields) add(std::make_unique<Field>(*f));
  }

  void add(std::unique_ptr<Field> f) {
    fields.push_back(std::move(f));
    if (fields.size() == kScannedFields + 1) {
      for (const auto& g : fields) index.emplace(Key(g->f1, g->cls, g->fid), g.get());
    } else if (fields.size() > kScannedFields) {
      index.emplace(Key(fields.back()->f1, fields.back()->cls, fields.back()->fid), fields.back().get());
    }
  }
  Field* find(short f1, unsigned long cls, unsigned int fid) const {
    if (fields.size() <= kScannedFields) {
      for (const auto& f : fields)
        if (f->fid == fid && f->f1 == f1 && f->cls == cls) return f.get();
      return nullptr;
    }
    auto it = index.find(Key(f1, cls, fid));
    return it == index.end() ? nullptr : it->second;
  }
  // The field at that address made of `kind`, created when absent. A field that is only reached (a
  // list or nested message asked for) keeps the second field number it was written with; one that is
  // created or replaced takes f2.
  Field& slot(short f1, short f2, unsigned long cls, unsigned int fid, Kind kind) {
    Field* f = find(f1, cls, fid);
    if (!f) {
      auto created = std::make_unique<Field>();
      created->f1 = f1;
      created->f2 = f2;
      created->cls = cls;
      created->fid = fid;
      created->kind = kind;
      f = created.get();
      add(std::move(created));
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
      impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}

CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other) {
  if (this != &other) {
    std::unique_ptr<Impl> copy = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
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
  if (!impl) impl = std::make_unique<CNMessageBase::Impl>();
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

namespace {

// XML cannot carry a NUL character; a text holding one is refused rather than cut short.
bool writable(const std::string& text) {
  return text.find('\0') == std::string::npos;
}

}  // namespace

struct MessageXml {
  static bool write(const CNMessageBase& m, pugi::xml_node parent);
  static bool write_field(const CNMessageBase::Impl::Field& f, pugi::xml_node parent);
  static int read(CNMessageBase& m, pugi::xml_node node, int depth);
  static int read_field(CNMessageBase& m, pugi::xml_node node, int depth);
};

bool MessageXml::write(const CNMessageBase& m, pugi::xml_node parent) {
  pugi::xml_node node = parent.append_child("msg");
  node.append_attribute("family").set_value(m.family_);
  node.append_attribute("type").set_value(m.type_);
  if (!m.impl_) return true;
  for (const auto& f : m.impl_->fields)
    if (f->set() && !write_field(*f, node)) return false;
  return true;
}

bool MessageXml::write_field(const CNMessageBase::Impl::Field& f, pugi::xml_node parent) {
  pugi::xml_node node = parent.append_child("f");
  const std::string address = std::to_string(f.f1) + "," + std::to_string(f.f2) + "," +
                              std::to_string(f.cls) + "," + std::to_string(f.fid);
  node.append_attribute("a").set_value(address.c_str());
  node.append_attribute("k").set_value(kind_name(f.kind));
  switch (f.kind) {
    case Kind::kInt:
      node.text().set(std::to_string(f.number).c_str());
      return true;
    case Kind::kString:
      if (!writable(f.text)) return false;
      if (!f.text.empty()) node.text().set(f.text.c_str());
      return true;
    case Kind::kMessage:
      return write(*f.message, node);
    case Kind::kMessageList:
      for (size_t i = 0; i < f.messages->size(); ++i)
        if (!write(f.messages->at(i), node)) return false;
      return true;
    case Kind::kIntList:
      for (int v : f.ints) node.append_child("v").text().set(std::to_string(v).c_str());
      return true;
    case Kind::kStringList:
      for (const std::string& v : f.texts) {
        if (!writable(v)) return false;
        pugi::xml_node item = node.append_child("v");
        if (!v.empty()) item.text().set(v.c_str());
      }
      return true;
  }
  return false;
}

int CNMessageBase::serialize(std::string& xml, bool) const {
  pugi::xml_document doc;
  xml.clear();
  if (!MessageXml::write(*this, doc)) return EINVAL;
  StringWriter writer(&xml);
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Reading XML.

namespace {

// The values of exactly the two attributes `first` and `second` of `node`, in either order, or false.
// pugixml keeps a repeated attribute, so exactly two attributes with two distinct known names means
// each is there once.
bool two_attributes(pugi::xml_node node, const char* first, const char* second, const char** first_value,
                    const char** second_value) {
  *first_value = nullptr;
  *second_value = nullptr;
  int count = 0;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (++count > 2) return false;
    if (std::strcmp(a.name(), first) == 0) {
      *first_value = a.value();
    } else if (std::strcmp(a.name(), second) == 0) {
      *second_value = a.value();
    } else {
      return false;
    }
  }
  return *first_value && *second_value;
}

// The text content of an element that may hold only text (character data, no elements).
bool element_text(pugi::xml_node node, std::string* out) {
  out->clear();
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) return false;
    out->append(c.value());
  }
  return true;
}

// The element children of a container element, which may hold nothing but them and blanks.
bool element_children(pugi::xml_node node, const char* name, std::vector<pugi::xml_node>* out) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata && is_blank(c.value())) continue;
    if (c.type() != pugi::node_element || std::strcmp(c.name(), name) != 0) return false;
    out->push_back(c);
  }
  return true;
}

bool parse_address(std::string_view a, short* f1, short* f2, unsigned long* cls, unsigned int* fid) {
  std::string_view part[4];
  for (int i = 0; i < 3; ++i) {
    size_t comma = a.find(',');
    if (comma == std::string_view::npos) return false;
    part[i] = a.substr(0, comma);
    a.remove_prefix(comma + 1);
  }
  part[3] = a;
  return parse_decimal(part[0], f1) && parse_decimal(part[1], f2) && parse_decimal(part[2], cls) &&
         parse_decimal(part[3], fid);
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
  std::vector<pugi::xml_node> fields;
  if (!element_children(node, "f", &fields)) return EINVAL;
  for (pugi::xml_node f : fields) {
    int r = read_field(m, f, depth);
    if (r != 0) return r;
  }
  return 0;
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

}  // namespace

int MessageXml::read_field(CNMessageBase& m, pugi::xml_node node, int depth) {
  short f1 = 0;
  short f2 = 0;
  unsigned long cls = 0;
  unsigned int fid = 0;
  Kind kind = Kind::kInt;
  const char* address = nullptr;
  const char* kind_text = nullptr;
  if (!two_attributes(node, "a", "k", &address, &kind_text) ||
      !parse_address(address, &f1, &f2, &cls, &fid) || !kind_from_name(kind_text, &kind))
    return EINVAL;

  std::string text;
  if (kind == Kind::kInt || kind == Kind::kString) {
    if (!element_text(node, &text)) return EINVAL;
    if (kind == Kind::kString) {
      store(m.impl_).written(f1, f2, cls, fid, Kind::kString).text = std::move(text);
      return 0;
    }
    long long number = 0;
    if (!parse_decimal(text, &number)) return EINVAL;
    m.setint64(f1, f2, number, cls, fid);
    return 0;
  }

  std::vector<pugi::xml_node> items;
  if (!element_children(node, kind == Kind::kMessage || kind == Kind::kMessageList ? "msg" : "v",
                        &items))
    return EINVAL;
  switch (kind) {
    case Kind::kMessage: {
      if (items.size() != 1) return EINVAL;
      std::unique_ptr<CNMessageBase> nested(read_message(items[0], depth + 1));
      if (!nested) return EINVAL;
      CNMessageBase::Impl::Field& f = store(m.impl_).written(f1, f2, cls, fid, Kind::kMessage);
      delete f.message;
      f.message = nested.release();
      return 0;
    }
    case Kind::kMessageList: {
      auto list = std::make_unique<CNMessageBase::List<CNMessageBase>>();
      list->items.reserve(items.size());
      for (pugi::xml_node item : items) {
        std::unique_ptr<CNMessageBase> nested(read_message(item, depth + 1));
        if (!nested) return EINVAL;
        list->items.push_back(std::move(*nested));
      }
      store(m.impl_).written(f1, f2, cls, fid, Kind::kMessageList).messages = std::move(list);
      return 0;
    }
    case Kind::kIntList: {
      std::vector<int> values;
      for (pugi::xml_node item : items) {
        int v = 0;
        if (!element_text(item, &text) || !parse_decimal(text, &v)) return EINVAL;
        values.push_back(v);
      }
      store(m.impl_).written(f1, f2, cls, fid, Kind::kIntList).ints = std::move(values);
      return 0;
    }
    case Kind::kStringList: {
      std::vector<std::string> values;
      for (pugi::xml_node item : items) {
        if (!element_text(item, &text)) return EINVAL;
        values.push_back(std::move(text));
      }
      store(m.impl_).written(f1, f2, cls, fid, Kind::kStringList).texts = std::move(values);
      return 0;
    }
    default:
      return EINVAL;
  }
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

  pugi::xml_node root;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata && is_blank(c.value())) continue;
    if (c.type() != pugi::node_element || root) return EINVAL;  // a DOCTYPE, stray text, two roots
    root = c;
  }
  int family = 0;
  int type = 0;
  if (!root || std::strcmp(root.name(), "msg") != 0 || !parse_pair(root, &family, &type) ||
      family != family_ || type != type_)
    return EINVAL;
  return MessageXml::read(*this, root, 1);
}
