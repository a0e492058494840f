/*
 * Keeps the two texts behind one mutex, so that they can be replaced while other threads read
 * them; readers get copies.
 */
#include "fq/runtime/user_error.h"

#include <mutex>

namespace fq::runtime {
namespace {

class SimpleUserError final : public UserError {
 public:
  SimpleUserError(std::string raw, std::string message)
      : raw_(std::move(raw)), message_(std::move(message)) {}
  std::string Error() const override {
    std::lock_guard lock(mu_);
    return raw_;
  }
  std::string Message() const override {
    std::lock_guard lock(mu_);
    return message_;
  }
  void SetError(std::string_view raw) override {
    std::lock_guard lock(mu_);
    raw_ = std::string(raw);
  }
  void SetMessage(std::string_view message) override {
    std::lock_guard lock(mu_);
    message_ = std::string(message);
  }

 private:
  // Mutable because the const getters lock it too.
  mutable std::mutex mu_;
  std::string raw_;
  std::string message_;
};

}  // namespace

std::shared_ptr<UserError> NewUserError(std::string_view raw, std::string_view message) {
  return std::make_shared<SimpleUserError>(std::string(raw), std::string(message));
}

// `user` must not be null. The raw text is copied but the object is shared, so a later SetError
// shows through the detail and not in this error's text.
fq::Error AsError(const std::shared_ptr<UserError>& user) {
  return fq::Error(user->Error()).WithDetail(std::make_shared<UserErrorDetail>(user));
}

}  // namespace fq::runtime
