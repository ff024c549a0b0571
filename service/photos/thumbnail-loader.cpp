#include "service/photos/thumbnail-loader.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace kestrel::photos {

ThumbnailLoader::ThumbnailLoader(std::size_t count, Read read, int workers)
    : count_(count),
      read_(std::move(read)),
      ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      started_(count, false) {
  if (!ready_) throw std::runtime_error("no event descriptor for the thumbnails");
  const int threads = int(std::min<std::size_t>(std::size_t(std::max(1, workers)), std::max<std::size_t>(count, 1)));
  for (int i = 0; i < threads && count > 0; ++i) workers_.emplace_back([this] { work(); });
}

ThumbnailLoader::~ThumbnailLoader() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (std::thread& worker : workers_) worker.join();
}

int ThumbnailLoader::defaultWorkers() {
  // More readers than two did not bring the pictures sooner on a crowded machine when phone-size
  // photos were read whole (each such decode takes and frees buffers of tens of MB), and they
  // held the window longer.
  return std::clamp(int(std::thread::hardware_concurrency()) / 4, 1, 2);
}

void ThumbnailLoader::readFirst(std::size_t first, std::size_t last) {
  const std::lock_guard lock(mutex_);
  first_.clear();
  for (std::size_t i = first; i <= last && i < count_; ++i) {
    if (!started_[i]) first_.push_back(i);
  }
}

std::optional<std::size_t> ThumbnailLoader::nextPhoto() {
  while (!first_.empty()) {
    const std::size_t i = first_.front();
    first_.pop_front();
    if (!started_[i]) return i;
  }
  while (nextInOrder_ < count_ && started_[nextInOrder_]) ++nextInOrder_;
  if (nextInOrder_ < count_) return nextInOrder_;
  return std::nullopt;
}

void ThumbnailLoader::work() {
  // Below the window's thread, so a click is answered first. (The nice value is a thread's own
  // on Linux.)
  setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
  while (true) {
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex_);
      const auto next = stopping_ ? std::nullopt : nextPhoto();
      if (!next) return;
      index = *next;
      started_[index] = true;
    }
    std::optional<tessel::image::Bitmap> bitmap;
    try {
      bitmap = read_(index);
    } catch (const std::exception&) {
      // A photo that does not read leaves its tile blank.
    }
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    done_.push_back({index, std::move(bitmap)});
    if (done_.size() == 1) {
      const std::uint64_t one = 1;
      while (::write(ready_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
}

std::vector<ThumbnailLoader::Picture> ThumbnailLoader::take(std::size_t most) {
  const std::lock_guard lock(mutex_);
  std::vector<Picture> out;
  while (out.size() < most && !done_.empty()) {
    out.push_back(std::move(done_.front()));
    done_.pop_front();
  }
  taken_ += out.size();
  if (done_.empty()) {
    // Nothing waits: the descriptor goes quiet until a worker hands in the next picture.
    std::uint64_t count = 0;
    while (::read(ready_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  return out;
}

bool ThumbnailLoader::allTaken() const {
  const std::lock_guard lock(mutex_);
  return taken_ == count_;
}

}  // namespace kestrel::photos
