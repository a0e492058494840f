#include "fq/base/error.h"

namespace fq {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), std::make_shared<const Error>(std::move(cause)), nullptr})) {}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  return Error(std::make_shared<const Rep>(Rep{rep_->message, rep_->cause, std::move(detail)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace fq
