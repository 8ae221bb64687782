// A scope guard: runs a callback when the scope it lives in ends, by return,
// early return or exception, unless cancelled first.
//
//   base::Cleanup remove_temp([&] { RemoveFile(temp); });
//   ...
//   remove_temp.Cancel();  // handed over: keep it
//
// Not thread-safe; one owner.
#pragma once

#include <utility>

namespace vellicor::base {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (armed_) f_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // The callback will not run.
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <typename F>
Cleanup(F) -> Cleanup<F>;

}  // namespace vellicor::base
