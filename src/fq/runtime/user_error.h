// An error that carries, beside its raw text, a short message meant for people (shown in
// health reports of outputs).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::runtime {

class UserError {
 public:
  virtual ~UserError() = default;
  // The raw text: the error's text as an error.
  virtual std::string Error() const = 0;
  virtual std::string Message() const = 0;
  virtual void SetError(std::string_view raw) = 0;
  virtual void SetMessage(std::string_view message) = 0;
};

std::shared_ptr<UserError> NewUserError(std::string_view raw, std::string_view message);

// Attached to the fq::Error made by AsError; found with err.Find<UserErrorDetail>().
class UserErrorDetail : public ErrorDetail {
 public:
  explicit UserErrorDetail(std::shared_ptr<UserError> user) : user_(std::move(user)) {}
  const std::shared_ptr<UserError>& user() const { return user_; }

 private:
  std::shared_ptr<UserError> user_;
};

// An fq::Error whose text is the user error's raw text now, carrying the user error.
fq::Error AsError(const std::shared_ptr<UserError>& user);

}  // namespace fq::runtime
