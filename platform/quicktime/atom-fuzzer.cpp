// Feeds arbitrary bytes to every reader of the atom toolkit: the atom walker, the tree
// loader, the movie and track readers, sample tables, edit lists and both kinds of metadata,
// and the in-memory road (atoms, unique children, samples through a track's table).
// Any input may be refused with QuickTimeError; nothing else may happen.
#include <cstddef>
#include <cstdint>

#include "platform/quicktime/atom-buffer.h"
#include "platform/quicktime/atom-writer.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"

using namespace tessel::quicktime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = ByteSource::view(ByteView(data, size));
  try {
    auto top = topLevelAtoms(source);
    walk(source, top, [](const Atom&, int) {});
    for (const auto& atom : top) {
      Bytes again = serialize(loadNode(source, atom));
      (void)again;
    }
  } catch (const QuickTimeError&) {
  }
  try {
    Movie movie = readMovie(source);
    (void)readMovieMetadata(source, movie);
    (void)readContentIdentifier(source, movie);
    for (const auto& track : movie.tracks) {
      try {
        auto samples = readSamples(source, track);
        (void)presentedSamples(movie, track, samples);
        if (track.handler == FourCC("meta")) {
          (void)readTimedMetadata(source, movie, track);
        }
      } catch (const QuickTimeError&) {
      }
    }
  } catch (const QuickTimeError&) {
  }
  try {
    ByteView bytes(data, size);
    auto moov = buffer::child(bytes, "moov", 0);
    for (const auto& atom : buffer::atoms(moov, 8)) {
      if (atom.key != "trak") continue;
      try {
        (void)buffer::samples(bytes, atom.data, 60);
      } catch (const QuickTimeError&) {
      }
    }
  } catch (const QuickTimeError&) {
  }
  return 0;
}
