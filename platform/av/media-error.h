// The one error type of the movie layer: what failed, on which file or stream, and the
// library's own code when it gave one.
//
// Every operation in platform/av throws MediaError for media failures (a file that is not
// a movie, a container we refuse, a stream that does not decode, an encoder that refuses
// its settings). The service maps every kind to its render-failure code in its error funnel;
// callers that need finer choices (their own text for a refused encoder, say) look at kind(),
// never at the operation's wording.
#pragma once

#include <stdexcept>
#include <string>

namespace tessel::av {

class MediaError : public std::runtime_error {
 public:
  enum class Kind {
    notAFile,         // the path is missing, unreadable or not a regular file
    unsupported,      // not a container we open, or a codec we cannot decode
    malformed,        // the container or a stream is broken or truncated
    truncated,        // the file ends before sample data its index lists (a copy cut short)
    noTrack,          // the asset has no track of the kind asked for
    tooLarge,         // picture size beyond the decoder limits
    decodeFailed,     // the decoder refused data
    encodeFailed,     // an encoder or muxer refused data or settings
    invalidArgument,  // a caller passed a value the operation cannot use
    io,               // reading or writing the file failed
    videoEncoderUnavailable,  // the video encoder is missing or refuses the settings
    audioEncoderUnavailable,  // the same for the audio encoder
  };

  // `operation` says what was attempted ("open", "decode video"), `context` on what
  // (usually the file name); `code` is the library's error number, 0 when none.
  MediaError(Kind kind, std::string operation, std::string context, int code = 0);

  Kind kind() const { return kind_; }
  const std::string& operation() const { return operation_; }
  const std::string& context() const { return context_; }
  int code() const { return code_; }

 private:
  Kind kind_;
  std::string operation_;
  std::string context_;
  int code_;
};

}  // namespace tessel::av
