// The system beep and a request for the user's attention (the window
// manager marks the application's window as urgent). Tests install a
// recorder in place of the real signals.
#ifndef HALVANE_GUIKIT_ATTENTION_H
#define HALVANE_GUIKIT_ATTENTION_H

class QWidget;

namespace halvane::gui {

enum class AttentionKind { Critical, Informational };

class AttentionSink {
public:
    virtual ~AttentionSink() = default;
    virtual void beep() = 0;
    virtual void requestUserAttention(QWidget *window, AttentionKind kind) = 0;
};

void beep();
void requestUserAttention(QWidget *window, AttentionKind kind = AttentionKind::Critical);
// nullptr restores the real signals.
void setAttentionSink(AttentionSink *sink);

}  // namespace halvane::gui

#endif
