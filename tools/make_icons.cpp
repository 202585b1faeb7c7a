// Draws the application icon: the white outline of two stacked layers (a
// rhombus over a chevron) on a near-black ground, fully opaque.
//
//   make_icons pixels <output.cpp> <namespace> <name>
//       a C++ source defining `const std::uint8_t <name>[4096]`: the 32 by 32
//       RGBA picture, rows from the top (the default window icon)
//   make_icons icons <directory>
//       32x32.png, 128x128.png, 128x128@2x.png, icon.ico and icon.icns of the
//       same picture

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 3> GROUND = {0x11, 0x11, 0x12};

struct Point {
  double x, y;
};

// The artwork in unit coordinates: the top layer as a closed rhombus, the
// lower layer as the chevron that shows beneath it.
const std::array<std::pair<Point, Point>, 6> SEGMENTS = {{
    {{0.16, 0.40}, {0.50, 0.23}},
    {{0.50, 0.23}, {0.84, 0.40}},
    {{0.84, 0.40}, {0.50, 0.57}},
    {{0.50, 0.57}, {0.16, 0.40}},
    {{0.16, 0.60}, {0.50, 0.77}},
    {{0.50, 0.77}, {0.84, 0.60}},
}};

double distance_to_segment(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double qx = a.x + t * dx - p.x, qy = a.y + t * dy - p.y;
  return std::sqrt(qx * qx + qy * qy);
}

Bytes render(int size) {
  // Two pixels of line at 32 pixels, the same proportion at every size.
  const double half_width = 1.0 / 32.0;
  const int samples = 8;
  Bytes rgba(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          Point p{(x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size};
          double d = 1e9;
          for (const auto& [a, b] : SEGMENTS) d = std::min(d, distance_to_segment(p, a, b));
          if (d <= half_width) ++inside;
        }
      }
      double coverage = static_cast<double>(inside) / (samples * samples);
      std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::lround(GROUND[c] + (255 - GROUND[c]) * coverage));
      px[3] = 255;
    }
  }
  return rgba;
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(Bytes& out, const char type[4], const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

// An 8-bit RGBA PNG, every row unfiltered.
Bytes encode_png(const Bytes& rgba, int size) {
  Bytes raw;
  raw.reserve(rgba.size() + size);
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);
    auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * size * 4;
    raw.insert(raw.end(), row, row + size * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  packed.resize(packed_size);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(size));
  put_be32(ihdr, static_cast<std::uint32_t>(size));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, no filter choice, no interlace
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", {});
  return png;
}

// Windows icon with PNG images, in the order given.
Bytes encode_ico(const std::vector<int>& sizes) {
  std::vector<Bytes> images;
  for (int s : sizes) images.push_back(encode_png(render(s), s));
  Bytes out;
  put_le16(out, 0);
  put_le16(out, 1);
  put_le16(out, static_cast<std::uint16_t>(sizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto dim = static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]);
    out.insert(out.end(), {dim, dim, 0, 0});
    put_le16(out, 1);   // planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(images[i].size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

// Apple icon family with PNG entries.
Bytes encode_icns() {
  const std::vector<std::pair<std::string, int>> entries = {
      {"icp4", 16}, {"icp5", 32}, {"icp6", 64},  {"ic07", 128}, {"ic08", 256},
      {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512},
  };
  Bytes body;
  for (const auto& [type, s] : entries) {
    Bytes png = encode_png(render(s), s);
    body.insert(body.end(), type.begin(), type.end());
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  Bytes out = {'i', 'c', 'n', 's'};
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool write_file(const std::filesystem::path& path, const std::string& data) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

bool write_file(const std::filesystem::path& path, const Bytes& data) {
  return write_file(path, std::string(data.begin(), data.end()));
}

int write_pixels(const std::string& output, const std::string& ns, const std::string& name) {
  const Bytes rgba = render(32);
  std::ostringstream cpp;
  cpp << "// Generated by make_icons; do not edit.\n#include <cstdint>\n\n"
      << "namespace " << ns << " {\n"
      << "extern const std::uint8_t " << name << "[" << rgba.size() << "];\n"
      << "const std::uint8_t " << name << "[" << rgba.size() << "] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 16 == 0) cpp << "\n   ";
    cpp << ' ' << static_cast<int>(rgba[i]) << ',';
  }
  cpp << "\n};\n}  // namespace " << ns << "\n";
  if (!write_file(output, cpp.str())) {
    std::cerr << "make_icons: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

int write_icons(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"32x32.png", encode_png(render(32), 32)},
      {"128x128.png", encode_png(render(128), 128)},
      {"128x128@2x.png", encode_png(render(256), 256)},
      {"icon.ico", encode_ico({32, 16, 24, 48, 64, 256})},
      {"icon.icns", encode_icns()},
  };
  for (const auto& [name, data] : files) {
    if (!write_file(dir / name, data)) {
      std::cerr << "make_icons: cannot write " << (dir / name) << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "pixels") return write_pixels(args[1], args[2], args[3]);
    if (args.size() == 2 && args[0] == "icons") return write_icons(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "make_icons: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: make_icons pixels <output.cpp> <namespace> <name> | make_icons icons <directory>\n";
  return 2;
}
