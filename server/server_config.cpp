/*
 * Turns an ini file into the list of shares the server works from, and writes that list back out
 * in two forms. Loading collects the key/value pairs, converts each subclient section into a
 * share, then checks the shares against one another; the caller's config is replaced only when all
 * of that succeeds. The lookups scan the shares and return the first match, which the consistency
 * check also builds on. The text writers produce the server's own ini format and the configuration
 * for the host library.
 */
#include "server_config.h"

#include <ini.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

namespace iiface_server {
namespace {

const char kSubclientPrefix[] = "subclient.";

// The file's sections with their keys, in section order.
struct IniFile {
  // Section names as first met in the file. The map alone would sort "subclient.10" ahead of
  // "subclient.9", and share order decides which entry the lookups find first.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::string>> values;
  // def stands in only for an absent section or key; a key present with an empty value yields "".
  std::string Get(const std::string& section, const std::string& key, const std::string& def) const {
    auto s = values.find(section);
    if (s == values.end()) return def;
    auto k = s->second.find(key);
    return k == s->second.end() ? def : k->second;
  }
};

// Called by ini_parse for each key/value pair, so a section without keys is not recorded. A
// repeated key keeps its last value.
int on_ini_value(void* user, const char* section, const char* key, const char* value) {
  auto* ini = static_cast<IniFile*>(user);
  // Must run before the assignment below, which creates the map entry this test looks for.
  if (!ini->values.count(section)) ini->order.push_back(section);
  ini->values[section][key] = value;
  // Nonzero tells inih to carry on; 0 would be reported as an error on this line.
  return 1;
}

bool parse_u64(const std::string& text, uint64_t* out) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into 18446744073709551615,
  // so the first character has to be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // errno catches overflow, and the end check rejects trailing text such as "12x". *out is left
  // untouched on failure.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_int(const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // The explicit bounds matter where long is 64 bits: 3000000000 parses without ERANGE but does
  // not fit an int. Negative values are accepted here.
  if (errno != 0 || *end != '\0' || v < -2147483648L || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

// Reads one subclient section into *share. "" or the reason.
std::string read_share(const IniFile& ini, const std::string& section, ShareEntry* share) {
  // sizeof counts the terminating NUL, hence the - 1: "subclient.12" is cut after 10 characters,
  // leaving "12".
  if (!parse_u64(section.substr(sizeof(kSubclientPrefix) - 1), &share->subclient_id))
    return "bad subclient id in [" + section + "]";
  // A missing key reads as "", which both parsers reject, so one message covers absent and
  // malformed values.
  auto need = [&](const char* key, auto* value, auto parse) -> std::string {
    std::string text = ini.Get(section, key, "");
    if (!parse(text, value)) return "[" + section + "] " + key + " is missing or not a number";
    return "";
  };
  std::string err;
  // Each step runs only while err is empty, so the first bad key is the one reported.
  if (err.empty()) err = need("client_id", &share->client_id, parse_u64);
  if (err.empty()) err = need("sync_folder", &share->sync_folder, parse_int);
  if (err.empty()) err = need("cloud_id", &share->cloud_id, parse_int);
  if (err.empty()) err = need("server_kind", &share->server_kind, parse_int);
  if (err.empty()) err = need("web_server_client_id", &share->web_server_client_id, parse_int);
  share->user = ini.Get(section, "user", "");
  share->jobresults_dir = ini.Get(section, "jobresults_dir", "");
  share->mangled_host_name = ini.Get(section, "mangled_host_name", "");
  share->web_server_host_name = ini.Get(section, "web_server_host_name", "localhost");
  if (err.empty() && share->user.empty()) err = "[" + section + "] user is missing";
  return err;
}

}  // namespace

std::string sync_folder_path(int sync_folder) { return "/" + std::to_string(sync_folder); }

bool ServerConfig::Load(const std::string& path, ServerConfig* out, std::string* error) {
  IniFile ini;
  int rc = ini_parse(path.c_str(), on_ini_value, &ini);
  // inih returns a negative value when the file cannot be read, and otherwise the number of the
  // first bad line.
  if (rc != 0) {
    *error = rc < 0 ? "cannot read [" + path + "]" : "syntax error in [" + path + "] line " + std::to_string(rc);
    return false;
  }
  ServerConfig config;
  config.machine_name = ini.Get("server", "machine_name", config.machine_name);
  for (const std::string& section : ini.order) {
    // rfind with position 0 is a prefix test; sections of other kinds are skipped without an
    // error.
    if (section.rfind(kSubclientPrefix, 0) != 0) continue;
    ShareEntry share;
    std::string err = read_share(ini, section, &share);
    if (!err.empty()) {
      *error = path + ": " + err;
      return false;
    }
    config.shares.push_back(share);
  }
  std::string err = config.validate();
  if (!err.empty()) {
    *error = path + ": " + err;
    return false;
  }
  *out = std::move(config);
  return true;
}

ServerConfig ServerConfig::Default(const std::string& jobresults_root) {
  ServerConfig config;
  ShareEntry s;
  s.subclient_id = 12;
  s.client_id = 34;
  s.sync_folder = 5;
  s.user = "nfsuser";
  s.cloud_id = 7;
  s.server_kind = 1;
  s.web_server_client_id = 2;
  s.jobresults_dir = jobresults_root + "/34";
  s.mangled_host_name = "client34";
  config.shares.push_back(s);
  return config;
}

// The keys must stay in step with those read by Load() and read_share(), so that the text can be
// loaded again.
std::string ServerConfig::ini_text() const {
  std::ostringstream out;
  out << "[server]\nmachine_name = " << machine_name << "\n";
  for (const ShareEntry& s : shares) {
    out << "\n[subclient." << s.subclient_id << "]\nclient_id = " << s.client_id
        << "\nsync_folder = " << s.sync_folder << "\nuser = " << s.user << "\ncloud_id = " << s.cloud_id
        << "\nserver_kind = " << s.server_kind << "\nweb_server_client_id = " << s.web_server_client_id
        << "\njobresults_dir = " << s.jobresults_dir << "\nmangled_host_name = " << s.mangled_host_name
        << "\nweb_server_host_name = " << s.web_server_host_name << "\n";
  }
  return out.str();
}

// Returns "" or the first conflict. Comparing each share with the first one sharing its key is
// enough to make the whole group agree. With subclient 12 on folder 5 and subclient 13 on folder
// 6, both for "nfsuser", the loop fails at 13.
std::string ServerConfig::validate() const {
  std::set<uint64_t> ids;
  for (const ShareEntry& s : shares) {
    std::string name = "subclient " + std::to_string(s.subclient_id);
    if (!ids.insert(s.subclient_id).second) return name + " is listed twice";
    if (s.user.empty()) return name + " has no user";
    if (s.sync_folder < 0) return name + " has a negative sync folder";
    // Never null, here and in the two lookups below, because s itself matches.
    const ShareEntry* u = by_user(s.user);
    if (u->sync_folder != s.sync_folder)
      return "user [" + s.user + "] has two sync folders (subclients " +
             std::to_string(u->subclient_id) + " and " + std::to_string(s.subclient_id) + ")";
    const ShareEntry* c = by_client(s.client_id);
    if (c->web_server_client_id != s.web_server_client_id || c->user != s.user)
      return "client " + std::to_string(s.client_id) + " has two index servers or users";
    const ShareEntry* w = by_web_server(s.web_server_client_id);
    if (w->cloud_id != s.cloud_id || w->server_kind != s.server_kind)
      return "web server " + std::to_string(s.web_server_client_id) + " has two cloud ids or kinds";
  }
  return "";
}

template <class Pred>
static const ShareEntry* find_share(const std::vector<ShareEntry>& shares, Pred pred) {
  for (const ShareEntry& s : shares)
    if (pred(s)) return &s;
  return nullptr;
}

const ShareEntry* ServerConfig::by_subclient(uint64_t id) const {
  return find_share(shares, [&](const ShareEntry& s) { return s.subclient_id == id; });
}
const ShareEntry* ServerConfig::by_client(uint64_t id) const {
  return find_share(shares, [&](const ShareEntry& s) { return s.client_id == id; });
}
const ShareEntry* ServerConfig::by_web_server(uint64_t id) const {
  return find_share(shares, [&](const ShareEntry& s) {
    // Sign-extends like the implicit conversion of an int argument, so a web server id of -1 still
    // finds its own entry in validate().
    return static_cast<uint64_t>(static_cast<int64_t>(s.web_server_client_id)) == id;
  });
}
const ShareEntry* ServerConfig::by_user(const std::string& user) const {
  return find_share(shares, [&](const ShareEntry& s) { return s.user == user; });
}

std::string ServerConfig::host_config_text(const std::string& base_url, const std::string& log_file,
                                           int log_level,
                                           const std::map<std::string, std::string>& wexa) const {
  std::ostringstream out;
  out << "[host]\nmachine_name = " << machine_name << "\nmanagement_url = " << base_url
      << "\nlog_file = " << log_file << "\nlog_level = " << log_level << "\n";
  if (!wexa.empty()) {
    out << "\n[Wexa]\n";
    for (const auto& kv : wexa) out << kv.first << " = " << kv.second << "\n";
  }
  std::set<uint64_t> clients;
  for (const ShareEntry& s : shares) {
    out << "\n[subclient." << s.subclient_id << "]\nclient_id = " << s.client_id
        << "\nweb_server_client_id = " << s.web_server_client_id
        << "\nweb_server_host_name = " << s.web_server_host_name << "\nwebserver_url = " << base_url
        << "\n";
    // The job-results directory and mangled host name are looked up for the index server's web
    // server client, not for the file server's client.
    uint64_t web_client = static_cast<uint64_t>(static_cast<int64_t>(s.web_server_client_id));
    // Several shares may use one web server client, but its section is written once, with the
    // values of the first such share.
    if (!clients.insert(web_client).second) continue;
    out << "\n[client." << web_client << "]\njobresults_dir = " << s.jobresults_dir
        << "\nmangled_host_name = " << s.mangled_host_name << "\n";
  }
  return out.str();
}

}  // namespace iiface_server
