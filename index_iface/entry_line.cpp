// Writing and reading entry lines (format and tag names: entry_line.h).
#include "entry_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log_writer.h"
#include "zo_file.h"

namespace {

const char kWriteEntryFn[] = "CZoError index_iface::write_entry(CZoFile*, index_iface_props::ops, index_iface_props*, bool)";
const char kWriteToFileFn[] = "CZoError write_to_file(CZoFile*, const std::string&)";
const char kParseFn[] = "int parse_entry_line(char*, const std::string&, index_iface_props&)";
const char kSourceFile[] = "index_iface.cpp";

// Appends "|<name>".
void add_tag(std::string& line, const char* name) {
  line += "|<";
  line += name;
  line += '>';
}

void add_text(std::string& line, const char* name, const std::string& value) {
  add_tag(line, name);
  line += value;
}

// Numbers go through a fixed 32-byte buffer; every 64-bit value fits.
template <typename T>
void add_number(std::string& line, const char* name, const char* format, T value) {
  char buf[32];
  int n = snprintf(buf, 31, format, value);
  add_tag(line, name);
  if (n > 0) line.append(buf, static_cast<size_t>(n < 30 ? n : 30));
}

// The object type code of the OTYP tag, or -1 for none.
int object_type(index_iface_props::ops op, const index_iface_props& p) {
  if (p.is_extent == 1) return 1;
  if (!p.mode_valid) return -1;
  switch (p.mode & 0xF000u) {
    case 0x8000u: return 1;
    case 0x4000u: return op == index_iface_props::IDX_OP_DEL ? 1 : 4;
    case 0x6000u: return 7;
    case 0x2000u: return 8;
    case 0x1000u: return 6;
    default: return -1;
  }
}

void add_op_group(std::string& line, index_iface_props::ops op, const index_iface_props& p, bool to_journal) {
  using namespace entry_tag;
  switch (op) {
    case index_iface_props::IDX_OP_ADD:
      add_tag(line, kAdd);
      add_tag(line, kShow);
      if (p.vtime != -1) add_number(line, kVtime, "%lld", static_cast<long long>(p.vtime));
      if (p.vtime_sec != -1) add_number(line, kVtimeSec, "%ld", static_cast<long>(p.vtime_sec));
      break;
    case index_iface_props::IDX_OP_UPD: add_tag(line, kUpd); break;
    case index_iface_props::IDX_OP_DEL: add_tag(line, kDel); break;
    case index_iface_props::IDX_OP_REN: add_tag(line, to_journal ? kRen : kUpd); break;
    default: break;
  }
}

void add_identity_group(std::string& line, index_iface_props::ops op, const index_iface_props& p,
                        bool to_journal) {
  using namespace entry_tag;
  bool extent_update = !to_journal && p.is_extent == 1 && op == index_iface_props::IDX_OP_UPD;
  if (extent_update) {
    // Extent updates are keyed by version in the collect file; without a version there is no key.
    if (p.version_guid.empty()) return;
    add_text(line, kVersionKey, p.version_guid);
  } else if (!p.version_guid.empty()) {
    add_text(line, kVersionGuid, p.version_guid);
  }
  add_text(line, kObjectGuid, p.object_guid);
  if (!p.parent_guid.empty()) add_text(line, kParentGuid, p.parent_guid);
}

void add_attributes(std::string& line, const index_iface_props& p) {
  using namespace entry_tag;
  bool item = p.is_extent != 1;
  if (p.size != -1) add_number(line, kSize, "%lld", static_cast<long long>(p.size));
  if (p.mode_valid && item) add_number(line, kMode, "%u", p.mode);
  if (p.uid_valid && item) add_number(line, kUid, "%u", p.uid);
  if (p.gid_valid && item) add_number(line, kGid, "%u", p.gid);
  if (p.atime != -1 && item) add_number(line, kAtime, "%ld", static_cast<long>(p.atime));
  if (p.ctime != -1 && item) add_number(line, kCtime, "%ld", static_cast<long>(p.ctime));
  if (p.mtime != -1 && item) add_number(line, kMtime, "%ld", static_cast<long>(p.mtime));
  if (p.dtime != -1) add_number(line, kDtime, "%lld", static_cast<long long>(p.dtime));
  if (p.extent_present != -1) add_number(line, kExtentPresent, "%d", p.extent_present);
  if (p.extent_size != -1 && item) add_number(line, kExtentSize, "%lld", static_cast<long long>(p.extent_size));
  if (p.is_extent != -1) add_number(line, kIsExtent, "%d", p.is_extent);
  if (p.extent_number != -1) add_number(line, kExtentNumber, "%lld", static_cast<long long>(p.extent_number));
  if (!p.link_target.empty()) add_text(line, kLinkTarget, p.link_target);
  if (!p.xattr.empty()) add_text(line, kXattr, p.xattr);
  for (const auto& kv : p.custom_props) {
    add_tag(line, kCustomProp);
    line += kCustomPrefix;
    line += kv.first;
    line += ':';
    line += kv.second;
  }
}

// The leaf name of the collect form: the share root's own name under the content root for "/".
std::string leaf_name(const std::string& path, const std::string& sync_folder) {
  if (path == "/") return sync_folder.empty() ? std::string() : sync_folder.substr(1);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void add_path(std::string& line, const index_iface_props& p, bool to_journal, const std::string& sync_folder) {
  if (p.path.empty()) return;
  if (to_journal)
    add_text(line, entry_tag::kPath, p.path == "/" ? sync_folder : sync_folder + p.path);
  else
    add_text(line, entry_tag::kLeafName, leaf_name(p.path, sync_folder));
}

// One write of the whole line; a short count is a failure (the write is not retried).
CZoError write_to_file(CZoFile* file, const std::string& text) {
  unsigned int size = static_cast<unsigned int>(text.size());
  unsigned int written = 0;
  CZoError err = file->Write(text.data(), size, &written);
  if (err.IsError()) {
    ZO_LOG(-1, kWriteToFileFn, "INDEX_IFACE: Error: write file [%s] failed with the error [%s].", file->GetName(),
           err.AsString().c_str());
    err.Push(FXCodeLocation(kSourceFile, kWriteToFileFn, __LINE__));
    return err;
  }
  if (written != size) {
    ZO_LOG(-1, kWriteToFileFn, "INDEX_IFACE: Error: partial write, requested [%u] wrote [%u].", size, written);
    return FXErrorUtil::ErrorErrNo(FXCodeLocation(kSourceFile, kWriteToFileFn, __LINE__), EIO);
  }
  return CZoError();
}

}  // namespace

std::string build_entry_line(index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                             const std::string& sync_folder) {
  std::string line;
  line.reserve(256 + p.path.size() + sync_folder.size());
  line += entry_tag::kLineStart;
  add_op_group(line, op, p, to_journal);
  if (p.is_extent != 1) add_text(line, entry_tag::kAddVersion, "1");
  add_identity_group(line, op, p, to_journal);
  int type = object_type(op, p);
  if (type != -1) add_number(line, entry_tag::kObjectType, "%d", type);
  add_attributes(line, p);
  add_path(line, p, to_journal, sync_folder);
  line += "|\n";
  return line;
}

CZoError index_iface::write_entry(CZoFile* file, index_iface_props::ops op, index_iface_props* props,
                                  bool to_journal) {
  std::string line = build_entry_line(op, *props, to_journal, sync_folder);
  CZoError err = write_to_file(file, line);
  if (!err.IsError()) {
    if (to_journal) journal_bytes += line.size();
    return err;
  }
  if (to_journal) {
    // A failed or short append may have left part of this line behind; later lines would continue
    // it and the replay would read the two as one record. Cut the journal back to its whole lines.
    CZoError cut = file->Truncate(journal_bytes);
    if (cut.IsError())
      ZO_LOG(-1, kWriteEntryFn, "INDEX_IFACE: Error: could not cut journal [%s] back to [%llu] bytes: [%s].",
             file->GetName(), static_cast<unsigned long long>(journal_bytes), cut.AsString().c_str());
    reject_changes = true;
  }
  err.Push(FXCodeLocation(kSourceFile, kWriteEntryFn, __LINE__));
  return err;
}

// ---- reader

namespace {

// Tokens of one line: tag names and values alternate; empty tokens are skipped.
class line_tokens {
 public:
  explicit line_tokens(char* line) : rest_(line), first_(true) {}
  const char* next(const char* delims = "|<>") {
    char* tok = strtok_r(first_ ? rest_ : nullptr, delims, &save_);
    first_ = false;
    return tok;
  }

 private:
  char* rest_;
  char* save_ = nullptr;
  bool first_;
};

bool is(const char* tok, const char* name) { return strcmp(tok, name) == 0; }

// Numbers are read with the C formats the writer prints them with; a value that does not parse
// leaves the field at its default.
template <typename T>
void scan_ll(const char* v, T& field) {
  long long x;
  if (sscanf(v, "%lld", &x) == 1) field = static_cast<T>(x);
}
template <typename T>
void scan_l(const char* v, T& field) {
  long x;
  if (sscanf(v, "%ld", &x) == 1) field = static_cast<T>(x);
}
void scan_u(const char* v, uint32_t& field) {
  unsigned int x;
  if (sscanf(v, "%u", &x) == 1) field = x;
}
void scan_d(const char* v, int32_t& field) {
  int x;
  if (sscanf(v, "%d", &x) == 1) field = x;
}

// The tags whose value is the next token, and where the value goes.
struct value_tag {
  const char* name;
  void (*read)(const char* value, index_iface_props& out);
};

const value_tag kValueTags[] = {
    {entry_tag::kVersionGuid, [](const char* v, index_iface_props& o) { o.version_guid = v; }},
    {entry_tag::kObjectGuid, [](const char* v, index_iface_props& o) { o.object_guid = v; }},
    {entry_tag::kParentGuid, [](const char* v, index_iface_props& o) { o.parent_guid = v; }},
    {entry_tag::kLinkTarget, [](const char* v, index_iface_props& o) { o.link_target = v; }},
    {entry_tag::kXattr, [](const char* v, index_iface_props& o) { o.xattr = v; }},
    // The validity flags follow the presence of the tag, not the value.
    {entry_tag::kMode, [](const char* v, index_iface_props& o) { scan_u(v, o.mode); o.mode_valid = true; }},
    {entry_tag::kUid, [](const char* v, index_iface_props& o) { scan_u(v, o.uid); o.uid_valid = true; }},
    {entry_tag::kGid, [](const char* v, index_iface_props& o) { scan_u(v, o.gid); o.gid_valid = true; }},
    {entry_tag::kSize, [](const char* v, index_iface_props& o) { scan_ll(v, o.size); }},
    {entry_tag::kVtime, [](const char* v, index_iface_props& o) { scan_ll(v, o.vtime); }},
    {entry_tag::kDtime, [](const char* v, index_iface_props& o) { scan_ll(v, o.dtime); }},
    {entry_tag::kExtentSize, [](const char* v, index_iface_props& o) { scan_ll(v, o.extent_size); }},
    {entry_tag::kExtentNumber, [](const char* v, index_iface_props& o) { scan_ll(v, o.extent_number); }},
    {entry_tag::kAtime, [](const char* v, index_iface_props& o) { scan_l(v, o.atime); }},
    {entry_tag::kCtime, [](const char* v, index_iface_props& o) { scan_l(v, o.ctime); }},
    {entry_tag::kMtime, [](const char* v, index_iface_props& o) { scan_l(v, o.mtime); }},
    {entry_tag::kVtimeSec, [](const char* v, index_iface_props& o) { scan_l(v, o.vtime_sec); }},
    {entry_tag::kExtentPresent, [](const char* v, index_iface_props& o) { scan_d(v, o.extent_present); }},
    {entry_tag::kIsExtent, [](const char* v, index_iface_props& o) { scan_d(v, o.is_extent); }},
};

const value_tag* find_value_tag(const char* tok) {
  for (const value_tag& t : kValueTags)
    if (is(tok, t.name)) return &t;
  return nullptr;
}

void read_custom_prop(line_tokens& tokens, index_iface_props& out) {
  const char* key = tokens.next(":|");
  if (!key) return;
  const char* value = tokens.next(":|");
  // The "custom_" prefix is dropped without being compared.
  size_t prefix = strlen(entry_tag::kCustomPrefix);
  std::string name = strlen(key) > prefix ? std::string(key + prefix) : std::string();
  out.custom_props[name] = value ? value : "";
}

// A journalled path is sync_folder + path, where path is empty (the share root) or begins with "/".
// Anything else was written under another content root and would replay a wrong path.
int read_path(const char* value, const std::string& sync_folder, index_iface_props& out) {
  size_t n = sync_folder.size();
  bool below = strncmp(value, sync_folder.c_str(), n) == 0 && (value[n] == '\0' || value[n] == '/');
  if (!below) {
    ZO_LOG(-1, kParseFn, "INDEX_IFACE: Error: journalled path [%s] does not lie below the content root [%s].",
           value, sync_folder.c_str());
    return EINVAL;
  }
  out.path = value + n;
  return 0;
}

}  // namespace

int parse_entry_line(char* line, const std::string& sync_folder, index_iface_props& out) {
  using namespace entry_tag;
  line_tokens tokens(line);
  bool keyed_by_version = false;
  for (const char* tok = tokens.next(); tok; tok = tokens.next()) {
    if (is(tok, kAdd)) {
      out.idx_ops = index_iface_props::IDX_OP_ADD;
    } else if (is(tok, kUpd)) {
      out.idx_ops = index_iface_props::IDX_OP_UPD;
    } else if (is(tok, kDel)) {
      out.idx_ops = index_iface_props::IDX_OP_DEL;
    } else if (is(tok, kRen)) {
      out.idx_ops = index_iface_props::IDX_OP_REN;
    } else if (is(tok, kCustomProp)) {
      read_custom_prop(tokens, out);
    } else if (is(tok, kPath)) {
      const char* value = tokens.next();
      if (value == nullptr) break;
      if (int r = read_path(value, sync_folder, out)) return r;
    } else if (is(tok, kVersionKey)) {
      const char* value = tokens.next();
      if (value) out.version_guid = value;
      keyed_by_version = true;
    } else if (const value_tag* t = find_value_tag(tok)) {
      const char* value = tokens.next();
      if (value == nullptr) break;  // a tag with no value ends the line
      t->read(value, out);
    }
    // Every other token ("*??", SHOW, ADDV, OTYP, LFN and their values, unknown names) is skipped.
  }
  if (keyed_by_version && out.object_guid.empty()) out.object_guid = out.version_guid;
  return 0;
}

// ---- line safety

namespace {

bool carries(const std::string& value, const char* forbidden) {
  if (value.find('\0') != std::string::npos) return false;
  return value.find_first_of(forbidden) == std::string::npos;
}

int refuse(const char* function, const char* field, const std::string& value) {
  ZO_LOG(-1, function, "INDEX_IFACE: Error: %s [%s] holds a character that a journal line cannot carry.", field,
         value.c_str());
  return EINVAL;
}

}  // namespace

int check_line_safe(const index_iface_props& p, const char* function) {
  static const char kText[] = "\n|<>";
  static const char kCustom[] = "\n|<>:";
  const std::pair<const char*, const std::string*> fields[] = {
      {"path", &p.path},           {"version_guid", &p.version_guid}, {"object_guid", &p.object_guid},
      {"parent_guid", &p.parent_guid}, {"link_target", &p.link_target}, {"xattr", &p.xattr}};
  for (const auto& f : fields)
    if (!carries(*f.second, kText)) return refuse(function, f.first, *f.second);
  for (const auto& kv : p.custom_props) {
    if (kv.first.empty() || !carries(kv.first, kCustom)) return refuse(function, "custom property key", kv.first);
    if (kv.second.empty() || !carries(kv.second, kCustom))
      return refuse(function, "custom property value", kv.second);
  }
  return 0;
}
