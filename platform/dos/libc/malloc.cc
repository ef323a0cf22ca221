// The heap: what lies between the end of the program and its stack, in
// blocks laid end to end, each behind a header holding its size. First fit;
// neighbouring free blocks merge as a search passes them.
#include <stdlib.h>
#include <string.h>

// From the linker script.
extern "C" char __heap_start[];
extern "C" char __heap_end[];

namespace {

const size_t kHeader = sizeof(size_t);
const size_t kUsed = 1;  // in the size, which is a multiple of 4

struct Block {
  size_t size;  // header included; kUsed when taken
};

Block* first = nullptr;
Block* limit = nullptr;

Block* after(Block* block) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(block) + (block->size & ~kUsed));
}

bool is_free(const Block* block) { return !(block->size & kUsed); }

Block* header_of(void* data) {
  return reinterpret_cast<Block*>(static_cast<char*>(data) - kHeader);
}

void* data_of(Block* block) { return reinterpret_cast<char*>(block) + kHeader; }

void start_heap() {
  first = reinterpret_cast<Block*>(__heap_start);
  limit = reinterpret_cast<Block*>(__heap_end);
  first->size = reinterpret_cast<char*>(limit) - reinterpret_cast<char*>(first);
}

// The block size for a request, or 0 when no block could be that large.
size_t block_size(size_t size) {
  if (size > static_cast<size_t>(__heap_end - __heap_start))
    return 0;
  return (size + kHeader + 3) & ~static_cast<size_t>(3);
}

// Takes the free blocks behind block into it.
void merge_free(Block* block) {
  for (Block* next = after(block); next < limit && is_free(next); next = after(next))
    block->size += next->size;
}

// Marks block taken with size bytes, and gives the rest back when it can
// hold a block of its own.
void take(Block* block, size_t size) {
  size_t have = block->size & ~kUsed;
  if (have - size >= 2 * kHeader) {
    Block* rest = reinterpret_cast<Block*>(reinterpret_cast<char*>(block) + size);
    rest->size = have - size;
    have = size;
  }
  block->size = have | kUsed;
}

}  // namespace

void* malloc(size_t size) {
  if (!first)
    start_heap();
  size_t wanted = block_size(size);
  if (wanted == 0)
    return nullptr;
  for (Block* block = first; block < limit; block = after(block)) {
    if (!is_free(block))
      continue;
    merge_free(block);
    if (block->size >= wanted) {
      take(block, wanted);
      return data_of(block);
    }
  }
  return nullptr;
}

void free(void* data) {
  if (data)
    header_of(data)->size &= ~kUsed;
}

void* realloc(void* data, size_t size) {
  if (!data)
    return malloc(size);
  size_t wanted = block_size(size);
  if (wanted == 0)
    return nullptr;
  Block* block = header_of(data);
  size_t have = block->size & ~kUsed;
  // In place when the block, with the free space behind it, is enough.
  block->size = have;
  merge_free(block);
  if (block->size >= wanted) {
    take(block, wanted);
    return data;
  }
  block->size |= kUsed;
  void* moved = malloc(size);
  if (!moved)
    return nullptr;
  memcpy(moved, data, have - kHeader);
  free(data);
  return moved;
}
