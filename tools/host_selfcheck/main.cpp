// host_selfcheck: exercises the host service layer on a temporary directory and prints one line per
// check. Exit status 0 when every check passed.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_config.h"
#include "platform_info.h"
#include "rk_sync.h"
#include "text_util.h"
#include "zo_file.h"

namespace {

// Runs a table of checks against one fresh work directory and reports each result. A check gets
// that directory and returns an empty string on success or the text of what went wrong, so a
// failed check does not keep the later ones from running. main creates the directory, runs the
// checks in table order, prints any note a check left, and removes the directory last. The exit
// status is 1 when a check failed or the directory could not be made.
struct Check {
  const char* name;
  // "" on success, else what went wrong; *note may receive what was found, for the report.
  std::function<std::string(const std::string& dir, std::string* note)> run;
};

std::string Failed(const CZoError& err) { return err.AsString(); }

std::string FileRoundTrip(const std::string& dir, std::string*) {
  std::string path = dir + "/selfcheck.dat";
  const std::string text = "host layer self-check\n";
  CZoFile file;
  unsigned int n = 0;
  CZoError err = file.Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!err.IsError()) err = file.Write(text.data(), text.size(), &n);
  if (err.IsError()) return Failed(err);
  // A write that reports no error but takes fewer than the 22 bytes of text still fails the check.
  if (n != text.size()) return FXString::Format("wrote %u of %zu bytes", n, text.size());
  unsigned long long size = 0;
  if ((err = file.Size(size)).IsError()) return Failed(err);
  if (size != text.size()) return FXString::Format("size %llu, expected %zu", size, text.size());
  // Close runs only after a successful truncate. The file is then opened again, so the read below
  // starts at its beginning.
  if ((err = file.Truncate(5)).IsError() || (err = file.Close()).IsError()) return Failed(err);
  // Larger than the 5 bytes expected, so a truncate that left more behind shows up in the
  // comparison.
  std::string back(16, '\0');
  if ((err = file.Open(path.c_str(), O_RDONLY, 0)).IsError()) return Failed(err);
  if ((err = file.Read(&back[0], back.size(), &n)).IsError()) return Failed(err);
  // Cut to the count actually read; the leftover NUL padding would otherwise make the comparison
  // fail.
  back.resize(n);
  if (back != text.substr(0, 5)) return "read back [" + back + "] after truncating to 5 bytes";
  return "";
}

std::string DirectoryTree(const std::string& dir, std::string*) {
  std::string top = dir + "/tree";
  std::string deep = top + "/a/b/c";
  // Only the work directory exists at this point, so tree, a and b have to be created on the way
  // to c.
  CZoError err = CZoDirectory::Create(deep.c_str(), true);
  if (err.IsError()) return Failed(err);
  CZoFile file;
  std::string leaf = deep + "/leaf";
  if ((err = file.Open(leaf.c_str(), O_WRONLY | O_CREAT, 0644)).IsError()) return Failed(err);
  file.Close();
  if ((err = CZoDirectory::Remove(top.c_str(), true, true)).IsError()) return Failed(err);
  // Asks the system itself whether the tree is gone, rather than relying on the result of Remove.
  if (access(top.c_str(), F_OK) == 0) return "tree still present after Remove";
  return "";
}

// A writer holds the lock while readers wait; the event hands a value from one thread to another.
std::string LockAndEvent(const std::string&, std::string*) {
  RkComplexLock lock;
  RkEventH ready(false);
  RkEventH done(false);
  int shared_value = 0;
  std::thread worker([&] {
    ready.wait();
    lock.rwlock();
    shared_value = 42;
    lock.unlock();
    // Set after the unlock, so the value is already written and the lock released when the main
    // thread wakes.
    done.set();
  });
  ready.set();
  if (done.wait(10000) != 0) {
    // The worker uses this function's locals by reference, and destroying a std::thread that is
    // still joinable ends the program.
    worker.join();
    return "event not signalled within 10 s";
  }
  worker.join();
  lock.rdlock();
  int seen = shared_value;
  lock.unlock();
  return seen == 42 ? "" : "value not handed over";
}

// Reports through the note alone: the values found depend on the host, so none of them counts as a
// failure.
std::string Settings(const std::string&, std::string* note) {
  RKPlatformInfo info;
  info.setFocus(RKPI_Focus::getFocus());
  unsigned long value = 0;
  info.getNumber("Wexa", "nwexaDisablePerfCounters", &value);  // absent reads as 0
  // May be null, which the note shows as (none), since %s needs a real string.
  const char* machine = info.getPhysicalMachine();
  *note = FXString::Format("config [%s] focus [%s] machine [%s] nwexaDisablePerfCounters [%lu]",
                           host_config::InUse().c_str(), RKPI_Focus::getFocus(), machine ? machine : "(none)", value);
  return "";
}

std::string Timestamp(const std::string&, std::string* note) {
  unsigned long long ticks = CTimeStamp::Now();
  long long secs = CTimeStamp::ToUnixSeconds(ticks);
  long long now = static_cast<long long>(time(nullptr));
  *note = FXString::Format("ticks [%llu] unix seconds [%lld]", ticks, secs);
  // Allows 5 seconds either way: with time() at 1000, results from 995 to 1005 pass.
  return secs >= now - 5 && secs <= now + 5 ? "" : "timestamp disagrees with time()";
}

}  // namespace

int main() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/host_selfcheck.XXXXXX";
  // mkdtemp replaces the six X characters in place, so templ holds the real directory name from
  // here on.
  if (!mkdtemp(&templ[0])) {
    perror("host_selfcheck: mkdtemp");
    return 1;
  }
  const std::vector<Check> checks = {
      {"file create/write/size/truncate/read", FileRoundTrip},
      {"directory create/remove (recursive)", DirectoryTree},
      {"lock and event across two threads", LockAndEvent},
      {"settings lookup", Settings},
      {"timestamp", Timestamp},
  };
  int failed = 0;
  for (const Check& check : checks) {
    std::string note;
    std::string problem = check.run(templ, &note);
    printf("%-40s %s%s\n", check.name, problem.empty() ? "ok" : "FAILED: ", problem.c_str());
    if (!note.empty()) printf("    %s\n", note.c_str());
    if (!problem.empty()) ++failed;
  }
  CZoDirectory::Remove(templ.c_str(), true, true);  // best effort: a leftover temp dir is harmless
  printf("host_selfcheck: %zu checks, %d failed (work directory %s)\n", checks.size(), failed, templ.c_str());
  return failed == 0 ? 0 : 1;
}
