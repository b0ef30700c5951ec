// Writes the handoff sound, a short bright ping, as a 16-bit mono PCM WAV file: two partials with
// an exponential decay, a soft start and a fade to silence, so that it never clicks. Run by the
// build; the same bytes come out every time.
//
// Usage: quillmere_make_handoff_ping OUTPUT.wav

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

constexpr std::uint32_t kSampleRate = 44100;
constexpr double kSeconds = 0.36;
constexpr double kFundamental = 1760;  // A6
constexpr double kPeak = 0.6;          // of full scale, leaving room below clipping
constexpr double kAttackSeconds = 0.004;
constexpr double kFadeSeconds = 0.04;

std::vector<std::int16_t> synthesizePing() {
  const auto count = static_cast<std::size_t>(kSeconds * kSampleRate);
  std::vector<double> wave(count);
  double loudest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double phase = 2 * std::numbers::pi * kFundamental * t;
    double value = std::exp(-t / 0.09) * std::sin(phase) + 0.35 * std::exp(-t / 0.035) * std::sin(2.0 * phase) +
                   0.12 * std::exp(-t / 0.02) * std::sin(3.01 * phase);
    value *= std::min(1.0, t / kAttackSeconds) * std::min(1.0, (kSeconds - t) / kFadeSeconds);
    wave[i] = value;
    loudest = std::max(loudest, std::fabs(value));
  }
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(std::lround(wave[i] / loudest * kPeak * 32767));
  }
  return samples;
}

void putLittleEndian(std::vector<char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::vector<char> wavFile(const std::vector<std::int16_t>& samples) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(std::int16_t));
  std::vector<char> out;
  auto text = [&](const char* four) { out.insert(out.end(), four, four + 4); };
  text("RIFF");
  putLittleEndian(out, 36 + dataBytes, 4);
  text("WAVE");
  text("fmt ");
  putLittleEndian(out, 16, 4);  // size of the format chunk
  putLittleEndian(out, 1, 2);   // PCM
  putLittleEndian(out, 1, 2);   // mono
  putLittleEndian(out, kSampleRate, 4);
  putLittleEndian(out, kSampleRate * 2, 4);  // bytes a second
  putLittleEndian(out, 2, 2);                // bytes a frame
  putLittleEndian(out, 16, 2);               // bits a sample
  text("data");
  putLittleEndian(out, dataBytes, 4);
  for (std::int16_t sample : samples) putLittleEndian(out, static_cast<std::uint16_t>(sample), 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quillmere_make_handoff_ping OUTPUT.wav\n", stderr);
    return 2;
  }
  const std::filesystem::path output = argv[1];
  std::error_code error;
  if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), error);
  const std::vector<char> bytes = wavFile(synthesizePing());
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "quillmere_make_handoff_ping: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
