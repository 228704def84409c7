// A file server's first steps with nothing but the public header on its include path and the shared
// library on its link line: it builds, links and gets the documented answers without a server.
#include <index_iface.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <map>
#include <string>

namespace {

int failures = 0;

void expect(const char* what, long got, long want) {
  if (got == want) return;
  std::fprintf(stderr, "consumer_check: %s answered %ld, expected %ld\n", what, got, want);
  ++failures;
}

}  // namespace

int main() {
  index_iface::args a;
  a.subclient_id = 7;
  a.flush_after_count = 100;
  a.index_root_dir = "relative/root";  // refused by init: a share's files need an absolute root
  a.share_name = "share";
  index_iface iface(a);

  index_iface_props props;
  props.object_guid = "O1";
  props.parent_guid = "P1";
  props.version_guid = "V1";
  props.path = "/a.txt";
  expect("add_item before init", iface.add_item(props), EIO);
  index_iface_browse_fields fields;
  fields.path = "/a.txt";
  index_iface_props found;
  expect("find_by_path before init", iface.find_by_path(fields, found), EIO);
  std::list<index_iface_props*> items;
  expect("browse_by_path before init", iface.browse_by_path(fields, items), EIO);
  iface.delete_browse_memory(items);

  expect("init with a relative root", iface.init(), EINVAL);
  expect("add_item after a failed init", iface.add_item(props), EIO);

  std::map<std::string, std::string> counters;
  iface.get_counters(counters);
  expect("counter index.adds", counters.count("index.adds"), 1);
  if (failures == 0) std::printf("consumer_check: the public header and the library alone serve a caller\n");
  return failures == 0 ? 0 : 1;
}
