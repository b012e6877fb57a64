#pragma once

// A NetSnapshot in pages of its own, so that a fuzz target can make any part of it read-only or
// inaccessible and have every stray store fault at once, whatever the sanitizer sees.
//
// The snapshot ends exactly where an inaccessible guard page begins, so a store past its end
// faults; its count word is the last word of its first page, so actors[0] starts a page.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <skelvin/world/net_records.h>
#include "fuzz/fuzz_input.h"

namespace fuzzing {

inline size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

inline uintptr_t PageFloor(uintptr_t address) {
  return address & ~(PageSize() - 1);
}

inline uintptr_t PageCeil(uintptr_t address) {
  return PageFloor(address + PageSize() - 1);
}

// A byte range [begin, end) of a snapshot.
struct Span {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool operator==(const Span&) const = default;
};

class GuardedSnapshot {
 public:
  GuardedSnapshot() {
    const size_t page = PageSize();
    const size_t bodyPages = (sizeof(NetSnapshot) + page - 1) / page;
    mappingSize_ = (bodyPages + 2) * page;
    void* mapping = mmap(nullptr, mappingSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(mapping != MAP_FAILED);
    mapping_ = static_cast<uint8_t*>(mapping);
    FUZZ_CHECK(mprotect(mapping_ + page, bodyPages * page, PROT_READ | PROT_WRITE) == 0);
    snapshot_ =
        reinterpret_cast<NetSnapshot*>(mapping_ + page + bodyPages * page - sizeof(NetSnapshot));
  }
  GuardedSnapshot(const GuardedSnapshot&) = delete;
  GuardedSnapshot& operator=(const GuardedSnapshot&) = delete;

  NetSnapshot* get() const { return snapshot_; }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(snapshot_); }

  // Applies `protection` to the whole pages inside `span`. The bytes of the span outside them
  // (at most a page at each end) stay accessible; Edges returns them.
  static void Protect(Span span, int protection) {
    const uintptr_t first = PageCeil(span.begin);
    const uintptr_t last = PageFloor(span.end);
    if (first < last) {
      FUZZ_CHECK(mprotect(reinterpret_cast<void*>(first), last - first, protection) == 0);
    }
  }

  struct EdgeSpans {
    Span head;
    Span tail;
  };
  static EdgeSpans Edges(Span span) {
    const uintptr_t first = PageCeil(span.begin);
    const uintptr_t last = PageFloor(span.end);
    if (first >= last) {
      return {span, {}};
    }
    return {{span.begin, first}, {last, span.end}};
  }

 private:
  uint8_t* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  NetSnapshot* snapshot_ = nullptr;
};

// True when the bytes of `span` of one snapshot equal the same bytes of another.
inline bool SameSpan(const GuardedSnapshot& a, const GuardedSnapshot& b, Span span) {
  if (span.begin >= span.end) {
    return true;
  }
  const uintptr_t offset = span.begin - a.address();
  return std::memcmp(reinterpret_cast<const void*>(span.begin),
                     reinterpret_cast<const uint8_t*>(b.get()) + offset,
                     span.end - span.begin) == 0;
}

}  // namespace fuzzing
