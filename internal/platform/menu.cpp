/*
 * Keeps a tray menu in memory, with no display behind it. Run turns the calling thread into the
 * menu's loop; the setters wrap their change in a closure and hand it to Apply, which runs it
 * directly or queues it for the loop and waits. Click plays the user: it checks that the item
 * could be chosen and calls its listener. The tree, the queue, the listeners and the flags are
 * shared under mu_, and cv_ signals both new work to the loop and finished work to the waiting
 * callers.
 */
#include "internal/platform/menu.h"

namespace vellicor::platform {

std::string_view MenuItemKindName(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::kItem:
      return "item";
    case MenuItemKind::kCheckbox:
      return "checkbox";
    case MenuItemKind::kSeparator:
      return "separator";
  }
  // Reached by a value outside the enumerators, which a cast can produce.
  return "item";
}

HeadlessMenu::~HeadlessMenu() = default;

// Blocks until Quit. on_ready gets a thread of its own, so the loop can serve the changes it
// makes; the reference captured there stays valid because that thread is joined before Run
// returns. If Quit came first, the loop is skipped but both callbacks still run.
void HeadlessMenu::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  std::unique_lock lock(mu_);
  loop_thread_ = std::this_thread::get_id();
  running_ = true;
  lock.unlock();
  std::jthread ready([&on_ready] {
    if (on_ready) on_ready();
  });
  lock.lock();
  while (!quit_) {
    // The predicate is tested before sleeping, so a change queued before the loop got here is not
    // missed.
    cv_.wait(lock, [this] { return quit_ || !pending_.empty(); });
    while (!quit_ && !pending_.empty()) {
      // Changes run under mu_: they only touch the tree.
      std::function<void()> change = std::move(pending_.front());
      pending_.pop_front();
      change();
      // Counted after the change has run: a waiting Apply takes this number as proof that its own
      // change is done.
      ++applied_;
      cv_.notify_all();
    }
  }
  // Changes still queued at this point are dropped; their callers are released by quit_.
  pending_.clear();
  running_ = false;
  cv_.notify_all();
  // Released before the join, since on_ready may be inside a call that needs mu_ to finish.
  // on_exit then runs after on_ready has returned, and without the lock.
  lock.unlock();
  ready.join();
  if (on_exit) on_exit();
}

// Before Run the change is made on the spot, as no loop exists to do it; on the loop's thread
// likewise, since waiting there would be waiting for itself. Other threads return once the change
// is visible or the menu has quit. After Quit, changes are ignored.
void HeadlessMenu::Apply(std::function<void()> change) {
  std::unique_lock lock(mu_);
  if (quit_) return;
  if (!running_ || std::this_thread::get_id() == loop_thread_) {
    change();
    return;
  }
  pending_.push_back(std::move(change));
  // The queue is first in, first out, so a count suffices: with ticket 5 and applied_ at 3, the
  // caller waits for one earlier change and then its own.
  const uint64_t ticket = ++queued_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return quit_ || applied_ >= ticket; });
}

// Takes no lock, so callers must hold mu_ and use the pointer only while they do. nullptr for an
// unknown id.
MenuItem* HeadlessMenu::Find(std::string_view id) {
  for (MenuItem& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

void HeadlessMenu::SetIcon(std::string_view image) {
  // Of the image only the byte count is kept, taken before queuing so that the closure holds no
  // view of the caller's data.
  Apply([this, size = image.size()] { icon_size_ = size; });
}

void HeadlessMenu::SetTitle(std::string title) {
  Apply([this, title = std::move(title)]() mutable { title_ = std::move(title); });
}

void HeadlessMenu::SetTooltip(std::string tooltip) {
  Apply([this, tooltip = std::move(tooltip)]() mutable { tooltip_ = std::move(tooltip); });
}

void HeadlessMenu::Add(MenuItem item) {
  Apply([this, item = std::move(item)]() mutable {
    // A second item with a known id is ignored; the first one stays as it is.
    if (Find(item.id) != nullptr) return;
    items_.push_back(std::move(item));
  });
}

void HeadlessMenu::SetItemTitle(std::string_view id, std::string title) {
  // The closure owns a copy of the id, as it may sit in the queue. An unknown id changes nothing,
  // here and in the setters below.
  Apply([this, id = std::string(id), title = std::move(title)]() mutable {
    if (MenuItem* item = Find(id)) item->title = std::move(title);
  });
}

void HeadlessMenu::SetItemTooltip(std::string_view id, std::string tooltip) {
  Apply([this, id = std::string(id), tooltip = std::move(tooltip)]() mutable {
    if (MenuItem* item = Find(id)) item->tooltip = std::move(tooltip);
  });
}

void HeadlessMenu::SetItemDisabled(std::string_view id, bool disabled) {
  Apply([this, id = std::string(id), disabled] {
    if (MenuItem* item = Find(id)) item->disabled = disabled;
  });
}

void HeadlessMenu::SetItemChecked(std::string_view id, bool checked) {
  Apply([this, id = std::string(id), checked] {
    if (MenuItem* item = Find(id)) item->checked = checked;
  });
}

void HeadlessMenu::SetItemHidden(std::string_view id, bool hidden) {
  Apply([this, id = std::string(id), hidden] {
    if (MenuItem* item = Find(id)) item->hidden = hidden;
  });
}

std::optional<MenuItem> HeadlessMenu::Item(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const MenuItem& item : items_) {
    // Returns a copy, so the caller can read it without the lock.
    if (item.id == id) return item;
  }
  return std::nullopt;
}

void HeadlessMenu::OnClick(std::string id, ClickListener listener) {
  std::lock_guard lock(mu_);
  // Replaces an earlier listener. The item need not exist yet, because the id is looked up at the
  // click.
  listeners_[std::move(id)] = std::move(listener);
}

void HeadlessMenu::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  // Wakes the loop as well as each caller waiting in Apply; quit_ is not reset afterwards.
  cv_.notify_all();
}

bool HeadlessMenu::Quitting() const {
  std::lock_guard lock(mu_);
  return quit_;
}

base::Status HeadlessMenu::Click(std::string_view id) {
  // Copied out under the lock and called after it is released, so that a listener can itself
  // change the menu or quit it.
  ClickListener listener;
  {
    std::lock_guard lock(mu_);
    if (quit_) return base::Unexpected(base::Error("the menu has closed"));
    const MenuItem* item = Find(id);
    if (item == nullptr)
      return base::Unexpected(base::Errorf("unknown item {}", base::json::Quote(id)));
    if (item->kind == MenuItemKind::kSeparator) {
      return base::Unexpected(base::Errorf("item {} is a separator", base::json::Quote(id)));
    }
    // A real menu offers no item whose own or whose parent's entry is hidden
    // or greyed out.
    for (const MenuItem* at = item; at != nullptr;
         at = at->parent.empty() ? nullptr : Find(at->parent)) {
      // Checked at each level up to the top, or to a parent id that matches no item. The error
      // names the clicked item, even when an ancestor is the one hidden.
      if (at->hidden)
        return base::Unexpected(base::Errorf("item {} is hidden", base::json::Quote(id)));
      if (at->disabled)
        return base::Unexpected(base::Errorf("item {} is disabled", base::json::Quote(id)));
    }
    if (auto it = listeners_.find(id); it != listeners_.end()) listener = it->second;
  }
  // Answering success for a click that nothing receives would tell the
  // caller an action ran.
  if (!listener)
    return base::Unexpected(base::Errorf("item {} has no action", base::json::Quote(id)));
  // Runs on the thread that clicked, and its status becomes the result of the click.
  return listener();
}

base::json::Json HeadlessMenu::Snapshot() const {
  // One lock spans the whole document, so items, title and icon size belong to the same moment.
  std::lock_guard lock(mu_);
  base::json::Json items = base::json::Json::array();
  for (const MenuItem& item : items_) {
    // Keys in ascending byte order, as every ad-hoc object of ours.
    items.push_back(base::json::Json{{"checked", item.checked},
                                     {"disabled", item.disabled},
                                     {"hidden", item.hidden},
                                     {"id", item.id},
                                     {"kind", MenuItemKindName(item.kind)},
                                     {"parent", item.parent},
                                     {"title", item.title},
                                     {"tooltip", item.tooltip}});
  }
  return base::json::Json{{"icon_bytes", icon_size_},
                          {"items", std::move(items)},
                          {"title", title_},
                          {"tooltip", tooltip_}};
}

}  // namespace vellicor::platform
