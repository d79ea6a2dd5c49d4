// Out of memory is not recoverable here: say how much was asked for, then
// abort without unwinding or cleanup. Replaces the global operator new.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Formats into a stack buffer and writes with write(2), so the report needs no allocation; 96
// bytes hold the message with any 64-bit size, about 55 characters at most.
[[noreturn]] void out_of_memory(std::size_t size) noexcept {
  char line[96];
  const int length = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (length > 0) (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  std::abort();
}

void* allocate(std::size_t size) noexcept {
  // malloc(0) may give null, so a zero size asks for one byte and null then only means failure.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (!memory) out_of_memory(size);
  return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment: 10 bytes at alignment 64 round
  // to 64, and 0 becomes one alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (!memory) out_of_memory(size);
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms abort too; they never give null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }

// free fits blocks from both malloc and aligned_alloc, so every form ignores the size and
// alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
