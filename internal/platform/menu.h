// The desktop's status-item menu, as the tray uses it: one status item with
// icon, title and tooltip, and a tree of items with stable ids.
//
// `Menu` is what the tray needs of any menu library. `HeadlessMenu` is the
// one of this build: Linux has no menu bar, so the tree is kept as data that
// tests and the owner (through the tray's control socket) read and click.
// It keeps the menu libraries' threading rule: the tree belongs to the
// thread that runs `Run` (the process's main thread); a change made on any
// other thread is carried over to it and waited for.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/thread_annotations.h"

namespace vellicor::platform {

enum class MenuItemKind { kItem, kCheckbox, kSeparator };

// "item", "checkbox", "separator".
std::string_view MenuItemKindName(MenuItemKind kind);

struct MenuItem {
  std::string id;      // unique in the menu
  std::string parent;  // empty: a top-level item
  MenuItemKind kind = MenuItemKind::kItem;
  std::string title;
  std::string tooltip;
  bool checked = false;  // check boxes only
  bool disabled = false;
  bool hidden = false;
};

// A click listener. It runs on the thread that delivered the click and
// returns the click's outcome: an error when the item's action failed at
// once (the control socket answers it). It must not block: work that
// takes its time goes to a task of your own, and its failures are logged.
using ClickListener = std::function<base::Status()>;

class Menu {
 public:
  virtual ~Menu() = default;

  // The image bytes; REQUIRES: they outlive the menu (compiled-in data).
  virtual void SetIcon(std::string_view image) = 0;
  virtual void SetTitle(std::string title) = 0;
  virtual void SetTooltip(std::string tooltip) = 0;

  // Appends `item` to its parent's items. REQUIRES: a new id, and a parent
  // added before (or empty).
  virtual void Add(MenuItem item) = 0;

  // Changes of one item; an unknown id is ignored.
  virtual void SetItemTitle(std::string_view id, std::string title) = 0;
  virtual void SetItemTooltip(std::string_view id, std::string tooltip) = 0;
  virtual void SetItemDisabled(std::string_view id, bool disabled) = 0;
  virtual void SetItemChecked(std::string_view id, bool checked) = 0;
  virtual void SetItemHidden(std::string_view id, bool hidden) = 0;
  // The item as it stands now; nullopt for an unknown id.
  virtual std::optional<MenuItem> Item(std::string_view id) const = 0;

  // Makes `listener` the one receiver of clicks on `id` (replacing an
  // earlier one).
  virtual void OnClick(std::string id, ClickListener listener) = 0;

  // Ends the event loop; only the first request counts.
  virtual void Quit() = 0;
};

class HeadlessMenu : public Menu {
 public:
  HeadlessMenu() = default;
  ~HeadlessMenu() override;
  HeadlessMenu(const HeadlessMenu&) = delete;
  HeadlessMenu& operator=(const HeadlessMenu&) = delete;

  // The event loop, on the calling (main) thread: starts `on_ready` as a
  // background task, applies changes until Quit, then runs `on_exit` on
  // this thread and returns when it has returned. From Quit on no change is
  // applied any more: changes made later return at once without effect, so
  // that tasks still running cannot wait for a loop that has ended.
  void Run(std::function<void()> on_ready, std::function<void()> on_exit);

  void SetIcon(std::string_view image) override;
  void SetTitle(std::string title) override;
  void SetTooltip(std::string tooltip) override;
  void Add(MenuItem item) override;
  void SetItemTitle(std::string_view id, std::string title) override;
  void SetItemTooltip(std::string_view id, std::string tooltip) override;
  void SetItemDisabled(std::string_view id, bool disabled) override;
  void SetItemChecked(std::string_view id, bool checked) override;
  void SetItemHidden(std::string_view id, bool hidden) override;
  std::optional<MenuItem> Item(std::string_view id) const override;
  void OnClick(std::string id, ClickListener listener) override;
  void Quit() override;

  // Clicks `id` as a user would: an error for an unknown id, a separator,
  // an item that is hidden, disabled or inside a hidden or disabled parent,
  // or one with no listener (a submenu's own entry, or an action not yet
  // attached); else its listener gets the click, and its outcome is the
  // result.
  base::Status Click(std::string_view id);

  // The status item and its items in menu order:
  // {"icon_bytes", "items": [{"checked", "disabled", "hidden", "id", "kind",
  // "parent", "title", "tooltip"}], "title", "tooltip"}.
  base::json::Json Snapshot() const;

  // Whether Quit was asked for.
  bool Quitting() const;

 private:
  // Runs `change` on the loop's thread and waits for it (directly when
  // called there or before Run).
  void Apply(std::function<void()> change);
  MenuItem* Find(std::string_view id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_ GUARDED_BY(mu_);
  uint64_t applied_ GUARDED_BY(mu_) = 0;
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread::id loop_thread_;  // set by Run

  // The tree; written on the loop's thread under mu_.
  // Nothing shows the icon here: only its size is kept.
  size_t icon_size_ = 0;
  std::string title_, tooltip_;
  std::vector<MenuItem> items_;
  std::map<std::string, ClickListener, std::less<>> listeners_;
};

}  // namespace vellicor::platform
