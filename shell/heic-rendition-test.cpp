// The file server answering HEIC pictures with cached JPEG renditions.
#include "shell/heic-rendition.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/image/image.h"
#include "platform/process/test-tools.h"
#include "shell/file-server.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

// What a test looks at in one response. Status stays 0 when no complete head arrived, so a dropped
// connection fails a check against 200 or 404 instead of passing as an empty file.
struct Answer {
  int status = 0;
  std::string type;
  std::string body;
};

// Sends one GET over a fresh loopback connection and splits the raw reply at the first blank line.
// The target goes out exactly as given, without percent-encoding, so the tests keep to plain path
// names. Asking for Connection: close matters: the read loop ends only when the peer closes or
// recv fails, not by counting Content-Length.
Answer get(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  const std::string head = raw.substr(0, end);
  // In "HTTP/1.1 200 OK" the version and its space take up nine characters, so the code is the
  // three characters from index 9.
  a.status = std::stoi(head.substr(9, 3));
  const auto at = head.find("\r\nContent-Type: ");
  // The searched text, line end included, is 16 characters long, so the value runs from there to
  // the next line end. The match is case-sensitive.
  if (at != std::string::npos) a.type = head.substr(at + 16, head.find("\r\n", at + 16) - at - 16);
  a.body = raw.substr(end + 4);
  return a;
}

// Left half red, right half blue: a JPEG made here, turned into HEIC by libheif's own encoder
// program (its HEVC encoder runs in that process, not in this one).
void writeHeif(const fs::path& path, int width, int height) {
  image::Bitmap picture = image::Bitmap::make(width, height, image::PixelFormat::rgb);
  for (int y = 0; y < height; ++y) {
    // Three bytes per pixel: offset 0 is red and offset 2 is blue, so each pixel gets one strong
    // channel, chosen by which half it lies in.
    for (int x = 0; x < width; ++x) picture.pixels[std::size_t(y) * picture.stride() + std::size_t(x) * 3 + (x < width / 2 ? 0 : 2)] = 235;
  }
  const fs::path jpeg = path.string() + ".source.jpg";
  image::writeJpeg(jpeg, picture, image::JpegOptions{});
  auto encoded = process::testing::tool("heif-enc", {"-q", "90", jpeg.string(), "-o", path.string()});
  fs::remove(jpeg);
  // A failed ASSERT leaves this helper only; the calling test carries on and fails at its next
  // check.
  ASSERT_TRUE(encoded.ok) << encoded.err;
}

// Counts directory entries of any kind, including hidden ones, so a leftover partial file would
// show up too. A directory that does not exist counts as 0, which the tests rely on before the
// first rendition creates the cache.
std::size_t filesIn(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Gives each test its own temporary root, with photos inside the server's scope and the cache
// beside it, outside that scope. The server's callback reaches the renditions through this
// fixture, so they have to outlive the server.
class HeicRenditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-heic-rendition-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "photos");
    renditions = std::make_unique<shell::HeicRenditions>(root / "cache");
    server = std::make_unique<shell::FileServer>(
        shell::AssetScope({root / "photos"}), "tessel://app",
        shell::Rendition{shell::HeicRenditions::wants,
                         [this](int fd, const struct stat& st, const fs::path& p) { return renditions->jpegFor(fd, st, p); }, "image/jpeg"});
  }
  void TearDown() override {
    // Destroying the server joins its threads, so no request still uses the renditions or writes
    // into the folder while it is removed.
    server.reset();
    fs::remove_all(root);
  }
  std::string url(const fs::path& p) const { return "/" + server->token() + p.string(); }

  fs::path root;
  std::unique_ptr<shell::HeicRenditions> renditions;
  std::unique_ptr<shell::FileServer> server;
};

TEST_F(HeicRenditionTest, AnswersWithASizeLimitedJpegMadeOncePerFileVersion) {
  const fs::path cover = root / "photos" / "IMG_0001.HEIC";
  // Wider than the limit on purpose, so that the answer has to be shrunk.
  writeHeif(cover, 3000, 200);

  Answer first = get(server->port(), url(cover));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.type, "image/jpeg");
  auto meta = image::readJpegMetadata(image::ByteView(reinterpret_cast<const std::uint8_t*>(first.body.data()), first.body.size()));
  EXPECT_EQ(meta.width, shell::HeicRenditions::kMaxSide);
  // The height follows the width's scale: 200 * 2048 / 3000 is 136.5, rounded to 137.
  EXPECT_EQ(meta.height, 137);
  EXPECT_EQ(filesIn(root / "cache"), 1u);

  // The pixels keep their places: red on the left, blue on the right.
  const fs::path saved = root / "photos" / "seen.jpg";
  std::ofstream(saved, std::ios::binary) << first.body;
  image::Bitmap seen = image::decode(saved, image::PixelFormat::rgb);
  // Samples the middle row ten pixels in from each edge, far from the red and blue border where
  // scaling and compression mix the colours.
  const std::uint8_t* left = seen.pixels.data() + std::size_t(seen.height / 2) * seen.stride() + 10 * 3;
  const std::uint8_t* right = seen.pixels.data() + std::size_t(seen.height / 2) * seen.stride() + std::size_t(seen.width - 10) * 3;
  // The bounds are loose because the colour 235 has been through several lossy encodings by now.
  EXPECT_GT(left[0], 150);
  EXPECT_LT(left[2], 100);
  EXPECT_GT(right[2], 150);
  EXPECT_LT(right[0], 100);

  // A repeated request gives identical bytes and leaves the cache with its one file.
  EXPECT_EQ(get(server->port(), url(cover)).body, first.body);
  EXPECT_EQ(filesIn(root / "cache"), 1u);

  // The same name holding another picture is a new version with its own rendition.
  writeHeif(cover, 400, 300);
  Answer changed = get(server->port(), url(cover));
  meta = image::readJpegMetadata(image::ByteView(reinterpret_cast<const std::uint8_t*>(changed.body.data()), changed.body.size()));
  EXPECT_EQ(meta.width, 400);
  EXPECT_EQ(meta.height, 300);
  // The first version's rendition stays in the cache beside the new one; nothing here deletes it.
  EXPECT_EQ(filesIn(root / "cache"), 2u);
}

TEST_F(HeicRenditionTest, LeavesOtherFilesAndUndecodablePicturesAsTheyAre) {
  // The name asks for a rendition but the content cannot be decoded, so the server has to fall
  // back to the source and its own content type.
  std::ofstream(root / "photos" / "broken.heic", std::ios::binary) << "not a picture";
  std::ofstream(root / "photos" / "plain.jpg", std::ios::binary) << "jpeg bytes";
  Answer broken = get(server->port(), url(root / "photos" / "broken.heic"));
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.type, "image/heic");
  EXPECT_EQ(broken.body, "not a picture");
  Answer plain = get(server->port(), url(root / "photos" / "plain.jpg"));
  EXPECT_EQ(plain.body, "jpeg bytes");
  // The cache folder is created only after a successful decode, so here it need not even exist.
  EXPECT_EQ(filesIn(root / "cache"), 0u);
  // Outside the scope nothing is made, whatever the name.
  fs::create_directories(root / "outside");
  // A picture that would decode well, so the 404 and the empty cache come from the scope and not
  // from a failed conversion.
  writeHeif(root / "outside" / "x.heic", 64, 64);
  EXPECT_EQ(get(server->port(), url(root / "outside" / "x.heic")).status, 404);
  EXPECT_EQ(filesIn(root / "cache"), 0u);
}

}  // namespace
