#include "service/photos/thumbnail-loader.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/files/files.h"

namespace kestrel::photos {

struct ThumbnailLoader::Shared {
  Shared(std::size_t count, Read read) : count(count), read(std::move(read)), started(count, false) {}

  // The next photo to read: the ones asked for first, then in order. With mutex held.
  std::optional<std::size_t> nextPhoto() {
    while (!first.empty()) {
      const std::size_t i = first.front();
      first.pop_front();
      if (!started[i]) return i;
    }
    while (nextInOrder < count && started[nextInOrder]) ++nextInOrder;
    if (nextInOrder < count) return nextInOrder;
    return std::nullopt;
  }

  const std::size_t count;
  const Read read;
  const tessel::files::FileDescriptor ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex;
  std::vector<bool> started;
  std::size_t nextInOrder = 0;
  std::deque<std::size_t> first;
  std::deque<Picture> done;
  std::size_t taken = 0;
  bool stopping = false;
};

ThumbnailLoader::ThumbnailLoader(std::size_t count, Read read, int workers)
    : shared_(std::make_shared<Shared>(count, std::move(read))), ready_(shared_->ready.get()) {
  if (!shared_->ready) throw std::runtime_error("no event descriptor for the thumbnails");
  const int threads = int(std::min<std::size_t>(std::size_t(std::max(1, workers)), std::max<std::size_t>(count, 1)));
  try {
    for (int i = 0; i < threads && count > 0; ++i) std::thread([shared = shared_] { work(shared); }).detach();
  } catch (...) {
    // Those started already end at their first photo, as after the destructor.
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    throw;
  }
}

ThumbnailLoader::~ThumbnailLoader() {
  // The workers end by themselves: at once when waiting for nothing, or when the read they are
  // in returns. The pictures not taken go now; theirs, when they end.
  std::deque<Picture> dropped;
  const std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  dropped.swap(shared_->done);
}

int ThumbnailLoader::defaultWorkers() {
  // More readers than two did not bring the pictures sooner on a crowded machine when phone-size
  // photos were read whole (each such decode takes and frees buffers of tens of MB), and they
  // held the window longer.
  return std::clamp(int(std::thread::hardware_concurrency()) / 4, 1, 2);
}

void ThumbnailLoader::readFirst(std::size_t first, std::size_t last) {
  Shared& s = *shared_;
  const std::lock_guard lock(s.mutex);
  s.first.clear();
  for (std::size_t i = first; i <= last && i < s.count; ++i) {
    if (!s.started[i]) s.first.push_back(i);
  }
}

// Touches nothing but what it shares: the loader may be gone while a read runs.
void ThumbnailLoader::work(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  // Below the window's thread, so a click is answered first. (The nice value is a thread's own
  // on Linux.)
  setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
  while (true) {
    std::size_t index = 0;
    {
      const std::lock_guard lock(s.mutex);
      const auto next = s.stopping ? std::nullopt : s.nextPhoto();
      if (!next) return;
      index = *next;
      s.started[index] = true;
    }
    std::optional<tessel::image::Bitmap> bitmap;
    try {
      bitmap = s.read(index);
    } catch (const std::exception&) {
      // A photo that does not read leaves its tile blank.
    }
    const std::lock_guard lock(s.mutex);
    if (s.stopping) return;  // the picture is dropped
    s.done.push_back({index, std::move(bitmap)});
    if (s.done.size() == 1) {
      const std::uint64_t one = 1;
      while (::write(s.ready.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
}

std::vector<ThumbnailLoader::Picture> ThumbnailLoader::take(std::size_t most) {
  Shared& s = *shared_;
  const std::lock_guard lock(s.mutex);
  std::vector<Picture> out;
  while (out.size() < most && !s.done.empty()) {
    out.push_back(std::move(s.done.front()));
    s.done.pop_front();
  }
  s.taken += out.size();
  if (s.done.empty()) {
    // Nothing waits: the descriptor goes quiet until a worker hands in the next picture.
    std::uint64_t count = 0;
    while (::read(s.ready.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  return out;
}

bool ThumbnailLoader::allTaken() const {
  Shared& s = *shared_;
  const std::lock_guard lock(s.mutex);
  return s.taken == s.count;
}

}  // namespace kestrel::photos
