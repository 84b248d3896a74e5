#include "launcher/answer_guard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

namespace {

class RealTimer final : public CAnswerGuardTimer {
 public:
  void After(int ms, QObject* context, std::function<void()> done) override {
    QTimer::singleShot(ms, context, std::move(done));
  }
};

// The keys that are down now, by the codes X gives them (a key event's native scan code); none
// where the window system is not X.
std::vector<uint32_t> KeysDownNow() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return {};
  std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> map(
      xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr), &std::free);
  std::vector<uint32_t> down;
  if (!map) return down;
  for (uint32_t code = 0; code < sizeof map->keys * 8; ++code) {
    if (map->keys[code / 8] & (1u << (code % 8))) down.push_back(code);
  }
  return down;
}

// A key by its X code; one the program made up itself has none and goes by what it types.
uint32_t KeyId(const QKeyEvent& key) {
  return key.nativeScanCode() != 0 ? key.nativeScanCode() : 0x80000000u | static_cast<uint32_t>(key.key());
}

// Holds a guarded box's answers. Its buttons stay disabled until it has been on screen for the
// guard's time, and meanwhile no key reaches it (Escape would answer it too). A key that reached it
// in that time, or is down when that time ends, answers nothing after it either until it is let go
// and pressed anew. X repeats a held key as a release and a press of the same time, which the
// toolkit does not always flag as a repeat: only a press after a release of another time is new.
class BoxGuard final : public QObject {
 public:
  BoxGuard(QMessageBox& box, CAnswerGuardTimer& timer) : QObject(&box), m_box(box), m_timer(timer) {
    for (QAbstractButton* button : box.buttons()) button->setEnabled(false);
    box.installEventFilter(this);
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        if (watched == &m_box && !m_waiting && !m_open) {
          m_waiting = true;
          m_timer.After(CAnswerGuard::kGuardMs, this, [this] { Open(); });
        }
        return false;
      case QEvent::ShortcutOverride:
        // Taken here, a dropped key tries no button's shortcut either; its press is dropped next.
        if (!InBox(watched) || !DropKey(*static_cast<QKeyEvent*>(event))) return false;
        event->accept();
        return true;
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        return InBox(watched) && DropKey(*static_cast<QKeyEvent*>(event));
      default:
        return false;
    }
  }

 private:
  bool InBox(QObject* watched) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && (widget == &m_box || m_box.isAncestorOf(widget));
  }

  void HoldKeysDownNow() {
    for (uint32_t key : KeysDownNow()) m_held[key].reset();
  }

  // Whether the box drops this key event. The shortcut check that comes before a press changes
  // nothing, so that the press itself meets the same answer.
  bool DropKey(const QKeyEvent& key) {
    const bool counts = key.type() != QEvent::ShortcutOverride;
    const bool release = key.type() == QEvent::KeyRelease;
    const uint32_t id = KeyId(key);
    if (!m_open) {
      if (counts) m_held[id] = release ? std::optional<ulong>(key.timestamp()) : std::nullopt;
      return true;
    }
    auto held = m_held.find(id);
    if (held == m_held.end()) return false;
    // A release answers nothing where its press was dropped: only its time matters.
    if (release) {
      held->second = key.timestamp();
      return false;
    }
    // A repeat the toolkit flags tells nothing new.
    if (key.isAutoRepeat()) return true;
    const bool fresh = held->second && *held->second != key.timestamp();
    if (counts) {
      if (fresh) {
        m_held.erase(held);
      } else {
        held->second.reset();
      }
    }
    return !fresh;
  }

  void Open() {
    m_open = true;
    // A key that is down now went down while the box was held, also when its press is still on
    // its way here.
    HoldKeysDownNow();
    QPushButton* preferred = m_box.defaultButton();
    for (QAbstractButton* button : m_box.buttons()) {
      button->setEnabled(true);
      auto* push = qobject_cast<QPushButton*>(button);
      if (!preferred && push && push->isDefault()) preferred = push;
    }
    // Disabled buttons took no focus when the box came up: Enter and Space work as in any box.
    if (preferred) preferred->setFocus();
  }

  QMessageBox& m_box;
  CAnswerGuardTimer& m_timer;
  bool m_waiting = false;
  bool m_open = false;
  // Keys that answer nothing here, each with the time of its last release since its last press.
  std::map<uint32_t, std::optional<ulong>> m_held;
};

}  // namespace

CAnswerGuardTimer& CAnswerGuard::Timer() {
  static RealTimer real;
  return m_timer ? *m_timer : real;
}

void CAnswerGuard::QuestionClosedUnanswered() {
  m_armed = true;
  const unsigned close = ++m_closedCount;
  Timer().After(kGuardMs, m_owner, [this, close] {
    if (close == m_closedCount) m_armed = false;
  });
}

void CAnswerGuard::Watch(QMessageBox& box) {
  if (m_armed) new BoxGuard(box, Timer());
}
