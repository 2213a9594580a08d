#include "PaintBox.h"

#include <cstdlib>
#include <cstring>

namespace sonmarrmx {

TPaintBox::TPaintBox(int width, int height, uint32_t color)
    : m_width(width), m_height(height), m_color(color), m_pixels(static_cast<size_t>(width) * height, color)
{
}

void TPaintBox::Clear()
{
    std::fill(m_pixels.begin(), m_pixels.end(), m_color);
}

void TPaintBox::Line(int x0, int y0, int x1, int y1, uint32_t color)
{
    // Bresenham; points outside the box are left out
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        if (x0 >= 0 && x0 < m_width && y0 >= 0 && y0 < m_height)
            m_pixels[static_cast<size_t>(y0) * m_width + x0] = color;
        if (x0 == x1 && y0 == y1)
            break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

int SampleRow(int16_t sample, int h)
{
    // 32767 -> 0, -32768 -> h - 1
    return static_cast<int>((32767L - sample) * (h - 1) / 65535L);
}

void TPaintBox::DrawWave(const TDrawInfo& info)
{
    Clear();
    const uint32_t color = info.channel == 0 ? kFirstChannelLine : kSecondChannelLine;
    constexpr int kSamples = static_cast<int>(kDrawPieceBytes / 2);
    int px = 0, py = 0;
    for (int i = 0; i < kSamples; ++i) {
        const int16_t s = static_cast<int16_t>(info.pcm[2 * i] | (info.pcm[2 * i + 1] << 8));
        const int x = i * (m_width - 1) / (kSamples - 1);
        const int y = SampleRow(s, m_height);
        if (i == 0)
            Line(x, y, x, y, color);
        else
            Line(px, py, x, y, color);
        px = x;
        py = y;
    }
    ++m_drawn;
}

}  // namespace sonmarrmx
