#include "platform/guikit/attention.h"

#include <QApplication>
#include <QWidget>

#include <atomic>

namespace halvane::gui {

namespace {
std::atomic<AttentionSink *> g_sink{nullptr};
}

void setAttentionSink(AttentionSink *sink) { g_sink = sink; }

void beep()
{
    if (AttentionSink *sink = g_sink)
        return sink->beep();
    QApplication::beep();
}

void requestUserAttention(QWidget *window, AttentionKind kind)
{
    if (AttentionSink *sink = g_sink)
        return sink->requestUserAttention(window, kind);
    // A critical request stays until the user comes; an informational one
    // only flashes for a moment.
    if (window)
        QApplication::alert(window->window(), kind == AttentionKind::Critical ? 0 : 1000);
}

}  // namespace halvane::gui
