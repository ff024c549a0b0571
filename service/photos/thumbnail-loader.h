// The picker's thumbnails, read away from the window's thread: a few worker threads read the
// photos, the ones the window asks for first (the tiles in view), and hand each picture back
// through a queue that the window's thread empties a few at a time, woken by a descriptor
// that is readable while pictures wait. It knows nothing of GTK: the window makes its own
// pictures from the bitmaps.
//
// Every member is called from one thread (the window's); `read` runs on the workers, which run
// below the window's priority, and must be safe there. Destroying the loader stops it: a photo being read is finished, no other is
// started, and the destructor returns when the workers have ended.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/image/image.h"

namespace kestrel::photos {

class ThumbnailLoader {
 public:
  // A photo's picture, or nothing when it does not read (its tile stays blank).
  using Read = std::function<std::optional<tessel::image::Bitmap>(std::size_t index)>;
  struct Picture {
    std::size_t index;
    std::optional<tessel::image::Bitmap> bitmap;
  };

  // Reads photos 0 ... count-1, in that order unless asked otherwise, on `workers` threads.
  ThumbnailLoader(std::size_t count, Read read, int workers);
  ~ThumbnailLoader();
  ThumbnailLoader(const ThumbnailLoader&) = delete;
  ThumbnailLoader& operator=(const ThumbnailLoader&) = delete;

  // Readable while pictures wait to be taken (poll it, or watch it from a main loop).
  int readyDescriptor() const { return ready_.get(); }
  // The photos first..last (those not started yet) are read next, before any other.
  void readFirst(std::size_t first, std::size_t last);
  // At most `most` of the waiting pictures, in the order they were read.
  std::vector<Picture> take(std::size_t most);
  // Whether every photo's picture has been taken.
  bool allTaken() const;

  // The workers a picker uses: one or two, by the machine's processors.
  static int defaultWorkers();

 private:
  void work();
  std::optional<std::size_t> nextPhoto();  // with mutex_ held

  const std::size_t count_;
  const Read read_;
  tessel::files::FileDescriptor ready_;
  mutable std::mutex mutex_;
  std::vector<bool> started_;
  std::size_t nextInOrder_ = 0;
  std::deque<std::size_t> first_;
  std::deque<Picture> done_;
  std::size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrel::photos
