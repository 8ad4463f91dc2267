// The tarvik executable.
#include <malloc.h>

#include "cli/startup.hpp"

namespace {

// Blocks from this size up are mapped on their own and given back whole
// when freed. A turn's large texts (a model's tool input, a file, an
// answer, each up to tens of megabytes) come and go a few at a time; with
// glibc's sliding threshold the first such free moves every later one onto
// the heap, where they are kept and fragment it, and a turn's peak grew by
// a quarter above what it held.
constexpr int kMappedBlockBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  tarvik::main(argc, argv);
}
