#pragma once
// The store layer: observable state, bound actions and the change signal that every store on
// the bridge is made of. It sits just above the runtime, so every domain folder may build
// stores on it.
//
// A store declares each field once, with how to read it, and binds each action to a member
// function; the argument kinds come from the parameter types, and the page's arguments are
// checked (kind and range) before anything runs, so a refused call changes nothing.
//
//   class CounterStore final : public Store {
//    public:
//     CounterStore() : Store("CounterStore") {
//       count_ = field("count", &CounterStore::value_);            // read from a member
//       label_ = field("label", [this] { return "n=" + std::to_string(value_); });
//       isBig_ = derived("isBig", {count_}, [this] { return value_ > 100; });
//       note_ = field("note", &CounterStore::noteText_);
//       editable(note_, &CounterStore::noteText_);  // the page may `set("note", "...")`
//       action("add", &CounterStore::add);          // add(int) -> ["integer"]
//       action("fetch", &CounterStore::fetch);      // Task<Json>(std::string, optional<bool>)
//     }
//     int add(int n) {
//       value_ += n;
//       changed(count_);  // sends `count` and `isBig` (derived from it)
//       return value_;
//     }
//     Task<Json> fetch(std::string what, std::optional<bool> fresh);
//
//    private:
//     Field count_, label_, isBig_, note_;
//     int value_ = 0;
//     std::string noteText_;
//   };
//
// Announce with the handle, `changed(count_)`, or with a checked name, `changed("count")`; a
// field the store does not declare is a programming error (std::logic_error). `changed()`
// alone resends the whole state. Parameter types: std::string, bool, any integer type (range
// checked), double, Json (any value), JsonObject, JsonArray, std::vector<std::string>, and
// std::optional of those (may be left out or null). Results: void, anything Json takes,
// std::optional, or an object with toJson(); the same returned in a Task.
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime/error.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace tarnel {

// The kinds of argument an action accepts; checked before the action runs.
enum class ArgKind { String, Number, Integer, Boolean, Object, Array, Any };

struct ArgSpec {
  ArgKind kind = ArgKind::Any;
  bool optional = false;  // may be left out (trailing) or null
  // The range of an Integer, from the parameter's type.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bool stringItems = false;  // an Array whose items must be strings
};

// Empty when the arguments fit the parameters, else a text saying what is wrong.
std::string checkArguments(const std::vector<ArgSpec>& params, const Json& args);
// Empty when the value fits, else what it must be ("an integer from 0 to 255").
std::string checkValue(const ArgSpec& spec, const Json& value);
// The kind as the page's contract spells it: "string", "integer?", ...
std::string contractKind(const ArgSpec& spec);

// How a parameter type is read from the page's JSON. Unsupported types do not compile.
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
  static ArgSpec spec() { return {ArgKind::String}; }
  static std::string get(const Json& v) { return v.get<std::string>(); }
};
template <>
struct Arg<bool> {
  static ArgSpec spec() { return {ArgKind::Boolean}; }
  static bool get(const Json& v) { return v.get<bool>(); }
};
template <>
struct Arg<double> {
  static ArgSpec spec() { return {ArgKind::Number}; }
  static double get(const Json& v) { return v.get<double>(); }
};
template <std::integral T>
requires(!std::same_as<T, bool>) struct Arg<T> {
  static ArgSpec spec() {
    ArgSpec s{ArgKind::Integer};
    s.min = std::numeric_limits<T>::min();
    s.max = std::numeric_limits<T>::max();
    return s;
  }
  // Only after checkValue: the value is integral and in range, so the cast is defined.
  static T get(const Json& v) {
    if (v.is_number_float()) return static_cast<T>(v.get<double>());
    if (v.is_number_unsigned()) return static_cast<T>(v.get<std::uint64_t>());
    return static_cast<T>(v.get<std::int64_t>());
  }
};
template <>
struct Arg<Json> {
  static ArgSpec spec() { return {ArgKind::Any}; }
  static Json get(const Json& v) { return v; }
};
// A parameter that must be a JSON object or array, as received.
template <ArgKind K>
struct JsonOf {
  Json value;
};
using JsonObject = JsonOf<ArgKind::Object>;
using JsonArray = JsonOf<ArgKind::Array>;
template <ArgKind K>
struct Arg<JsonOf<K>> {
  static ArgSpec spec() { return {K}; }
  static JsonOf<K> get(const Json& v) { return {v}; }
};
template <>
struct Arg<std::vector<std::string>> {
  static ArgSpec spec() {
    ArgSpec s{ArgKind::Array};
    s.stringItems = true;
    return s;
  }
  static std::vector<std::string> get(const Json& v) { return v.get<std::vector<std::string>>(); }
};
template <class T>
struct Arg<std::optional<T>> {
  static ArgSpec spec() {
    ArgSpec s = Arg<T>::spec();
    s.optional = true;
    return s;
  }
  static std::optional<T> get(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Arg<T>::get(v);
  }
};

namespace store_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
struct TaskOf {
  static constexpr bool isTask = false;
};
template <class T, class E>
struct TaskOf<asio::awaitable<T, E>> {
  static constexpr bool isTask = true;
  using Value = T;
};

template <class T>
Json toJson(const T& value) {
  if constexpr (requires { value.toJson(); })
    return value.toJson();
  else if constexpr (IsOptional<T>::value)
    return value ? toJson(*value) : Json(nullptr);
  else
    return Json(value);
}

// The signature of a lambda's call operator.
template <class M>
struct CallOf;
template <class C, class R, class... P>
struct CallOf<R (C::*)(P...) const> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <class C, class R, class... P>
struct CallOf<R (C::*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};

inline const Json& argAt(const Json& args, std::size_t i) {
  static const Json missing;
  return i < args.size() ? args[i] : missing;
}

template <class R, class Call, class Values>
Task<Json> runWith(Call call, Values values) {
  if constexpr (TaskOf<R>::isTask) {
    if constexpr (std::is_void_v<typename TaskOf<R>::Value>) {
      co_await std::apply(call, std::move(values));
      co_return nullptr;
    } else {
      co_return toJson(co_await std::apply(call, std::move(values)));
    }
  } else if constexpr (std::is_void_v<R>) {
    std::apply(call, std::move(values));
    co_return nullptr;
  } else {
    co_return toJson(std::apply(call, std::move(values)));
  }
}

Task<Json> refused(std::string problem);

}  // namespace store_detail

class Store;

// A declared field of one store; announcing it sends it (and what derives from it) to the page.
class Field {
 public:
  Field() = default;

 private:
  friend class Store;
  Field(const Store* owner, std::size_t index) : owner_(owner), index_(index) {}
  const Store* owner_ = nullptr;
  std::size_t index_ = 0;
};

// A store as the page sees it. Stores live on the core loop only.
class Store {
 public:
  using Action = std::function<Task<Json>(const Json& args)>;
  struct ActionEntry {
    std::vector<ArgSpec> params;
    Action run;  // checks the arguments itself too, for callers other than the bridge
  };

  explicit Store(std::string name) : name_(std::move(name)) {}
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& name() const { return name_; }
  // The whole observable state, derived fields included, in declaration order.
  Json state() const;
  // One field of state(), built on its own; a field the store lacks is a std::logic_error.
  Json fieldValue(std::string_view name) const;
  std::vector<std::string> fieldNames() const;

  // Announces that the whole state may have changed; the bridge sends the difference once the
  // loop turn ends.
  void changed();
  // Announces one field (and the fields derived from it): only those are rebuilt and compared,
  // which keeps a large store's patches cheap to make.
  void changed(Field field);
  void changed(std::string_view fieldName);
  // Set by the bridge; called with the changed field's name, or null for the whole state.
  std::function<void(Store&, const std::string* fieldName)> onChange;

  const ActionEntry* findAction(const std::string& name) const;
  const std::map<std::string, ActionEntry>& actions() const { return actions_; }

  // Writes a field that views edit in place (the `set` action); throws Error on an unknown
  // field or a value of the wrong kind, changing nothing.
  void set(const std::string& fieldName, const Json& value);

 protected:
  // Declares a field read through `read()`, whose result Json takes (std::optional: null).
  template <class F>
  requires std::invocable<F&> Field field(std::string name, F read) {
    return addField(std::move(name), [read]() mutable { return store_detail::toJson(read()); });
  }
  // Declares a field read from a data member of the store.
  template <class D, class T>
  Field field(std::string name, T D::*member) {
    return field(std::move(name), [this, member] { return static_cast<const D*>(this)->*member; });
  }
  // Declares a field computed from others: re-sent whenever one of `sources` is announced.
  template <class F>
  Field derived(std::string name, std::initializer_list<Field> sources, F read) {
    const Field made = field(std::move(name), std::move(read));
    for (const Field source : sources) dependsOn(made, source);
    return made;
  }

  // Opts a field into `set`: a data member written with a value checked for its type.
  template <class D, class T>
  void editable(Field target, T D::*member) {
    const auto& name = entryOf(target).name;
    editable(target, [this, member, name](const Json& value) {
      const ArgSpec spec = Arg<T>::spec();
      if (auto must = checkValue(spec, value); !must.empty())
        throw Error(name + " must be " + must);
      static_cast<D*>(this)->*member = Arg<T>::get(value);
    });
  }
  // Opts a field into `set` with a writer of its own; it throws Error to refuse a value.
  void editable(Field target, std::function<void(const Json&)> write);

  // Binds an action to a member function or a lambda; its parameter types give the kinds.
  template <class D, class R, class... P>
  void action(std::string name, R (D::*method)(P...)) {
    bind<R, P...>(std::move(name), [this, method](auto&&... a) -> R {
      return (static_cast<D*>(this)->*method)(std::forward<decltype(a)>(a)...);
    });
  }
  template <class D, class R, class... P>
  void action(std::string name, R (D::*method)(P...) const) {
    bind<R, P...>(std::move(name), [this, method](auto&&... a) -> R {
      return (static_cast<const D*>(this)->*method)(std::forward<decltype(a)>(a)...);
    });
  }
  template <class F>
  requires requires { &F::operator(); }
  void action(std::string name, F function) {
    using Call = store_detail::CallOf<decltype(&F::operator())>;
    bindTuple<typename Call::Result>(std::move(name), std::move(function),
                                     static_cast<typename Call::Params*>(nullptr));
  }

 private:
  struct FieldEntry {
    std::string name;
    std::function<Json()> read;
    std::vector<std::size_t> dependents;     // fields derived from this one
    std::function<void(const Json&)> write;  // set only for editable fields
  };

  Field addField(std::string name, std::function<Json()> read);
  void dependsOn(Field derivedField, Field source);
  const FieldEntry& entryOf(Field field) const;
  std::size_t indexOf(std::string_view name) const;  // npos when unknown
  void announce(std::size_t index);

  template <class R, class... P, class Call>
  void bind(std::string name, Call call) {
    ActionEntry entry;
    entry.params = {Arg<std::decay_t<P>>::spec()...};
    entry.run = [call, params = entry.params](const Json& args) -> Task<Json> {
      if (auto problem = checkArguments(params, args); !problem.empty())
        return store_detail::refused(std::move(problem));
      return convertAndRun<R, P...>(call, args, std::index_sequence_for<P...>{});
    };
    actions_[std::move(name)] = std::move(entry);
  }
  template <class R, class F, class... P>
  void bindTuple(std::string name, F function, std::tuple<P...>*) {
    bind<R, P...>(std::move(name), std::move(function));
  }
  // Reads every argument before the action starts, so that it runs on values of its own.
  template <class R, class... P, class Call, std::size_t... I>
  static Task<Json> convertAndRun(const Call& call, const Json& args, std::index_sequence<I...>) {
    std::tuple<std::decay_t<P>...> values{
        Arg<std::decay_t<P>>::get(store_detail::argAt(args, I))...};
    return store_detail::runWith<R>(call, std::move(values));
  }

  std::string name_;
  std::vector<FieldEntry> fields_;
  std::map<std::string, ActionEntry> actions_;
};

}  // namespace tarnel
