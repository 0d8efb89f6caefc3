// IOSurface internals shared with CoreVideo and VideoToolbox: image layouts, pixel memory
// and the surface object behind an IOSurfaceRef.
#pragma once

#include <IOSurface/IOSurface.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace macos_sim {

// IOKit return codes the simulated IOSurface answers with.
constexpr kern_return_t IO_RETURN_ERROR = static_cast<kern_return_t>(0xE00002BC);
constexpr kern_return_t IO_RETURN_BAD_ARGUMENT = static_cast<kern_return_t>(0xE00002C2);

// Rows start on this boundary in every simulated surface and pixel buffer.
constexpr size_t ROW_ALIGNMENT = 64;
// Larger images are refused, which also keeps every size computation far from overflow.
constexpr size_t MAX_IMAGE_DIMENSION = 16384;

// Larger planes, rows and allocations are refused.
constexpr size_t MAX_BYTES_PER_ELEMENT = 16;
constexpr size_t MAX_ALLOCATION_SIZE = size_t{1} << 33;
constexpr size_t MAX_PLANES = 4;

struct PlaneLayout {
  size_t width = 0;
  size_t height = 0;
  size_t bytes_per_element = 0;
  size_t bytes_per_row = 0;
  size_t offset = 0;
  size_t size = 0;
};

// Where the pixels of one image lie in a single block of memory. A planar image has one entry
// per plane; an image without planes keeps its pixels in one region, described by planes[0].
struct ImageLayout {
  OSType pixel_format = 0;
  size_t width = 0;
  size_t height = 0;
  size_t plane_count = 0;
  std::array<PlaneLayout, MAX_PLANES> planes{};
  size_t allocation_size = 0;

  size_t region_count() const { return plane_count == 0 ? 1 : plane_count; }
};

bool is_nv12(OSType pixel_format);
// CoreVideo's layout of `pixel_format` at the given size, which is what it describes in the
// plane info of the surfaces it makes: two planes (Y, then interleaved CbCr) for the 4:2:0
// formats, none for the packed ones. IOSurface itself knows no formats (see IOSurfaceCreate).
// None for an oversized image; an empty one is laid out (test fixtures need it).
std::optional<ImageLayout> image_layout(OSType pixel_format, size_t width, size_t height);

// Zero-filled memory aligned to ROW_ALIGNMENT. Pages nobody writes are never touched, so the
// large ring surfaces cost little until frames land in them.
class PixelStorage {
 public:
  explicit PixelStorage(size_t size);
  ~PixelStorage();
  PixelStorage(const PixelStorage&) = delete;
  PixelStorage& operator=(const PixelStorage&) = delete;

  uint8_t* data() const { return data_; }

 private:
  void* block_ = nullptr;
  uint8_t* data_ = nullptr;
};

struct Surface {
  Surface(IOSurfaceID surface_id, const ImageLayout& image);

  uint8_t* region(size_t index) const { return storage.data() + layout.planes[index].offset; }

  const IOSurfaceID id;
  const ImageLayout layout;
  const PixelStorage storage;
  std::mutex lock_mutex;
  // Held locks of each kind: an unlock must name the kind of a lock that is held.
  uint32_t read_only_locks = 0;   // guarded by lock_mutex
  uint32_t read_write_locks = 0;  // guarded by lock_mutex
  std::atomic<uint32_t> seed{0};
  std::atomic<int32_t> use_count{0};
};

// The surface behind `surface`, or null when it is null or not an IOSurface.
Surface* surface_of(IOSurfaceRef surface);

// A new surface (+1) with a fresh ID laid out as `layout` (as if IOSurfaceCreate had been given
// its plane info), bypassing the injected creation failures: CoreVideo's own surfaces, the
// streams' surface pools and the fixtures use it. Null when the memory cannot be had.
IOSurfaceRef create_surface(const ImageLayout& layout);

// Locking without the injected statuses, as CoreVideo locks a pixel buffer's surface. Only
// kIOSurfaceLockReadOnly of the options tells the kinds of lock apart; an unlock of a kind that
// is not held, while the other is, aborts.
kern_return_t lock_surface(Surface& surface, IOSurfaceLockOptions options, uint32_t* seed);
kern_return_t unlock_surface(Surface& surface, IOSurfaceLockOptions options, uint32_t* seed);

}  // namespace macos_sim
