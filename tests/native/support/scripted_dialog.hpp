// A stand-in for the desktop's file chooser: an application whose file dialogs answer from a
// script instead of a person. Each dialog takes the next step, records what it was asked to
// show, runs the step's side effect (on the dialog's own thread, while the "dialog is open")
// and gives the step's answer. A dialog with no step left fails the test and cancels.
//
//   support::ScriptedDialogs app;
//   app.answer(shell::FilePath::local(folder / "out.csv"));
//   app.cancel();
//   app.answer(path, [&] { /* runs while the dialog is open */ });
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/app.hpp"

namespace support {

class ScriptedDialogs : public shell::App {
 public:
  explicit ScriptedDialogs(shell::Context context = default_context()) : shell::App(std::move(context)) {}

  void answer(std::optional<shell::FilePath> answer, std::function<void()> while_open = {}) {
    std::lock_guard guard(lock_);
    steps_.push_back({std::move(answer), std::move(while_open)});
  }
  void answer(const std::filesystem::path& path, std::function<void()> while_open = {}) {
    answer(shell::FilePath::local(path), std::move(while_open));
  }
  void cancel(std::function<void()> while_open = {}) {
    answer(std::optional<shell::FilePath>{}, std::move(while_open));
  }

  // Every dialog shown so far, oldest first.
  std::vector<shell::FileDialogRequest> shown() const {
    std::lock_guard guard(lock_);
    return shown_;
  }
  std::size_t steps_left() const {
    std::lock_guard guard(lock_);
    return steps_.size();
  }

  std::optional<shell::FilePath> show_file_dialog(const shell::FileDialogRequest& request) override {
    Step step;
    {
      std::lock_guard guard(lock_);
      shown_.push_back(request);
      if (steps_.empty()) {
        ADD_FAILURE() << "a file dialog opened that the test did not expect";
        return std::nullopt;
      }
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    if (step.while_open) step.while_open();
    return step.answer;
  }

  static shell::Context default_context() {
    shell::Context context;
    context.identifier = "org.tarnwick.list";
    return context;
  }

 private:
  struct Step {
    std::optional<shell::FilePath> answer;
    std::function<void()> while_open;
  };
  mutable std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<shell::FileDialogRequest> shown_;
};

}  // namespace support
