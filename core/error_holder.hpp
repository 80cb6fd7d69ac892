#pragma once

// An owned, type-erased lower-level error that still writes its own texts
// and can be found again by type after being wrapped.
//
// An error type E held here provides
//   std::string display() const;               // the user-facing text
//   std::string debug(bool pretty) const;      // structural form
// and may provide
//   const ErrorHolder* source() const;         // an inner held error, if any
// so that find<T>() can look through layers of wrapping.

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace korv {

class ErrorHolder {
 public:
  template <class E>
  explicit ErrorHolder(E error) : impl_(std::make_shared<Model<E>>(std::move(error))) {}

  std::string display() const { return impl_->display(); }
  std::string debug(bool pretty = false) const { return impl_->debug(pretty); }

  // The held error, or the first error of type T further down the chain.
  template <class T>
  const T* find() const {
    for (const ErrorHolder* holder = this; holder != nullptr; holder = holder->impl_->source()) {
      if (const T* found = static_cast<const T*>(holder->impl_->get(typeid(T)))) return found;
    }
    return nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string display() const = 0;
    virtual std::string debug(bool pretty) const = 0;
    virtual const void* get(const std::type_info& type) const = 0;
    virtual const ErrorHolder* source() const = 0;
  };

  template <class E>
  struct Model final : Concept {
    explicit Model(E e) : error(std::move(e)) {}
    std::string display() const override { return error.display(); }
    std::string debug(bool pretty) const override { return error.debug(pretty); }
    const void* get(const std::type_info& type) const override {
      return type == typeid(E) ? &error : nullptr;
    }
    const ErrorHolder* source() const override {
      if constexpr (requires { error.source(); }) {
        return error.source();
      } else {
        return nullptr;
      }
    }
    E error;
  };

  // Shared so errors copy cheaply; the held error is never changed.
  std::shared_ptr<const Concept> impl_;
};

}  // namespace korv
