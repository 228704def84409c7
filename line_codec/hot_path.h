// IIFACE_HOT marks the functions that every recorded change runs through. GCC places them together
// (.text.hot): spread over the library they fell on the same instruction-cache sets and evicted one
// another at every change (cachegrind: 14 M instruction-cache misses over 200 k adds, 27 k together;
// add_item at one thread 1.2% faster in a paired run).
#pragma once

#define IIFACE_HOT [[gnu::hot]]
