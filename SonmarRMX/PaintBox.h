// SonmarRMXOrvanta's drawing path: the record the form's WM_COPYDATA message carries with the
// data tag 100 (`TDrawInfo`), and `PaintBox1`, the form's hidden 200 x 50 black paint box, on
// which a 10-ms piece of PCM is drawn as a wave line. The paint box is a bitmap here; the
// Windows control shows it in a hidden child window named "PaintBox1".
//
// TDrawInfo, 164 bytes, little-endian, no padding:
//   offset 0    160 bytes  the piece: 80 samples, signed 16-bit
//   offset 160  4 bytes    channel flag, signed 32-bit: 0 the first channel (UDP 5800), any
//                          other value the second (5801)
// A message with another tag, or whose data is not exactly 164 bytes, draws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonmarrmx {

constexpr uint32_t kDrawTag = 100;
constexpr size_t kDrawPieceBytes = 160;

#pragma pack(push, 1)
struct TDrawInfo {
    uint8_t pcm[kDrawPieceBytes];
    int32_t channel;
};
#pragma pack(pop)
static_assert(sizeof(TDrawInfo) == 164, "TDrawInfo is 164 bytes");

// Colours as 0x00RRGGBB.
constexpr uint32_t kClBlack = 0x000000;
constexpr uint32_t kFirstChannelLine = 0x00FF00;   // lime
constexpr uint32_t kSecondChannelLine = 0xFFFF00;  // yellow

class TPaintBox {
public:
    TPaintBox(int width, int height, uint32_t color);
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    uint32_t Color() const { return m_color; }
    bool Visible() const { return false; }
    uint32_t Pixel(int x, int y) const { return m_pixels[static_cast<size_t>(y) * m_width + x]; }
    const std::vector<uint32_t>& Pixels() const { return m_pixels; }
    // Times drawn (the Windows control repaints its window when this moves).
    unsigned Drawn() const { return m_drawn; }

    void Clear();
    void Line(int x0, int y0, int x1, int y1, uint32_t color);
    // Clears the box and draws the piece's samples left to right, full scale top to bottom.
    void DrawWave(const TDrawInfo& info);

private:
    int m_width, m_height;
    uint32_t m_color;
    std::vector<uint32_t> m_pixels;
    unsigned m_drawn = 0;
};

// The row of a sample on a box of height h: 32767 at the top, -32768 at the bottom.
int SampleRow(int16_t sample, int h);

}  // namespace sonmarrmx
