// The collect file of the server benchmarks: n entry lines, per directory one ADD of the directory,
// 97 ADDs of files, one UPD and one DEL. prefix keeps the ids of several files apart.
#pragma once

#include <string>

namespace bench_collect {

inline std::string line(const std::string& op, const std::string& tags) { return "*??|<" + op + ">" + tags + "|\n"; }

inline std::string collect_file(size_t n, const std::string& root, size_t* lines, const std::string& prefix = "") {
  std::string out;
  *lines = 0;
  for (size_t d = 0; *lines < n; ++d) {
    std::string dir = prefix + "d" + std::to_string(d);
    long long t = 1700000000 + static_cast<long long>(d);
    std::string times = "|<VTIM>" + std::to_string(t * 1000000000LL) + "|<VTMS>" + std::to_string(t);
    out += line("ADD", "|<SHOW>" + times + "|<ADDV>1|<VGID>v" + dir + "|<BAP>o" + dir + "|<EPG>" + root +
                           "|<OTYP>4|<MODE>16877|<UID>0|<GID>0|<DTIM>0|<LFN>" + dir);
    ++*lines;
    for (int f = 0; f < 97 && *lines < n; ++f, ++*lines) {
      std::string id = dir + "_" + std::to_string(f);
      out += line("ADD", "|<SHOW>" + times + "|<ADDV>1|<VGID>v" + id + "|<BAP>o" + id + "|<EPG>o" + dir +
                             "|<OTYP>1|<FS>4096|<MODE>33188|<UID>1000|<GID>1000|<ATIME>1700000000|<CTIME>"
                             "1700000000|<MTIME>1700000000|<DTIM>0|<CPRP>custom_k:v|<LFN>file" + std::to_string(f));
    }
    if (*lines < n) out += line("UPD", "|<ADDV>1|<VGID>v" + dir + "_0|<BAP>o" + dir + "_0|<FS>8192"), ++*lines;
    if (*lines < n) out += line("DEL", "|<ADDV>1|<VGID>v" + dir + "_1|<BAP>o" + dir + "_1|<DTIM>1700000500"), ++*lines;
  }
  return out;
}

}  // namespace bench_collect
