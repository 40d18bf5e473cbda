#pragma once
// The store layer: observable state, bound actions and the change signal that every store on
// the bridge is made of. It sits just above the runtime, so every domain folder may build
// stores on it.
//
// A store is a plain `State` struct and its actions. Each field the page sees is a member of
// the state, listed once with its name (and whether views may edit it in place, or what it is
// derived from); the layer reads, compares and sends the state from that list. Each action is
// bound to a member function; the argument kinds come from the parameter types, and the page's
// arguments are checked (kind and range) before anything runs, so a refused call changes
// nothing.
//
//   struct CounterState {
//     int count = 0;
//     std::string note;
//   };
//   class CounterStore final : public StoreOf<CounterState> {
//    public:
//     CounterStore() : StoreOf("CounterStore") {
//       field("count", &State::count);
//       editableField("note", &State::note);  // the page may `set("note", "...")`
//       derived("isBig", {"count"}, [this] { return state_.count > 100; });
//       action("add", &CounterStore::add);    // add(int) -> ["integer"]
//       action("fetch", &CounterStore::fetch);  // Task<Json>(std::string, optional<bool>)
//     }
//     int add(int n) {
//       state_.count += n;
//       changed(&State::count);  // sends `count` and `isBig` (derived from it)
//       return state_.count;
//     }
//     Task<Json> fetch(std::string what, std::optional<bool> fresh);
//   };
//
// Announce with the member, `changed(&State::count, &State::note)`, or with a checked name,
// `changed("count")`; a member or name that is no declared field is a programming error
// (std::logic_error). A list that a helper owns, not the state, is declared with
// `field(name, read)` and announced by name. `changed()` alone resends the whole state.
// Parameter types: std::string, bool, any integer type (range checked), double, Json (any
// value), JsonObject, JsonArray, std::vector<std::string>, and std::optional of those (may be
// left out or null). Results: void, anything Json takes, std::optional, or an object with
// toJson(); the same returned in a Task.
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

// Asks the user a yes/no question (the bridge's `ask`); true for yes.
using ConfirmFunction = std::function<Task<bool>(std::string text)>;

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
  // The whole observable state as the page sees it, derived fields included, in declaration
  // order.
  Json snapshot() const;
  // One field of state(), built on its own; a field the store lacks is a std::logic_error.
  Json fieldValue(std::string_view name) const;
  std::vector<std::string> fieldNames() const;

  // Announces that the whole state may have changed; the bridge sends the difference once the
  // loop turn ends.
  void changed();
  // Announces one field (and the fields derived from it): only those are rebuilt and compared,
  // which keeps a large store's patches cheap to make.
  void changed(std::string_view fieldName);
  // Set by the bridge; called with the changed field's name, or null for the whole state.
  std::function<void(Store&, const std::string* fieldName)> onChange;

  const ActionEntry* findAction(const std::string& name) const;
  const std::map<std::string, ActionEntry>& actions() const { return actions_; }

  // Writes a field that views edit in place (the `set` action); throws Error on an unknown
  // field or a value of the wrong kind, changing nothing.
  void set(const std::string& fieldName, const Json& value);

 protected:
  // Declares a field read through `read()`, whose result Json takes (std::optional: null);
  // `address` is the state member it shows, if any, so that changed(member) finds it.
  template <class F>
  requires std::invocable<F&>
  void addField(std::string name, const void* address, F read) {
    addEntry(std::move(name), address, [read]() mutable { return store_detail::toJson(read()); });
  }
  // Re-sends `name` whenever one of `sources` is announced.
  void dependsOn(const std::string& name, std::initializer_list<std::string_view> sources);
  // Opts a field into `set` with a writer; it throws Error to refuse a value.
  void makeEditable(const std::string& name, std::function<void(const Json&)> write);
  // Announces the field that shows the state member at `address`.
  void changedAt(const void* address);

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
    const void* address = nullptr;  // the state member shown, if any
    std::function<Json()> read;
    std::vector<std::size_t> dependents;     // fields derived from this one
    std::function<void(const Json&)> write;  // set only for editable fields
  };

  void addEntry(std::string name, const void* address, std::function<Json()> read);
  std::size_t indexOf(std::string_view name) const;  // npos when unknown
  std::size_t checkedIndex(std::string_view name) const;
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

// A store whose observable fields are the members of a plain `State` struct.
template <class S>
class StoreOf : public Store {
 public:
  using State = S;
  // The store's state, read-only outside it.
  const S& state() const { return state_; }

  using Store::changed;
  // Announces the fields that show these members (and what derives from them).
  template <class... T>
  requires(sizeof...(T) > 0) void changed(T S::*... members) {
    (changedAt(&(state_.*members)), ...);
  }

 protected:
  explicit StoreOf(std::string name) : Store(std::move(name)) {}

  // Declares a field that shows a member of the state as it is.
  template <class T>
  void field(std::string name, T S::*member) {
    const T* value = &(state_.*member);
    addField(std::move(name), value, [value]() -> const T& { return *value; });
  }
  // Declares a field that shows a member of the state through `read()`.
  template <class T, class F>
  requires std::invocable<F&>
  void field(std::string name, T S::*member, F read) {
    addField(std::move(name), &(state_.*member), std::move(read));
  }
  // Declares a field read from something the store keeps outside its state (a list that a
  // helper owns); announce it by name.
  template <class F>
  requires std::invocable<F&>
  void field(std::string name, F read) { addField(std::move(name), nullptr, std::move(read)); }
  // A field the page may write with `set`: the value is checked for the member's type.
  template <class T>
  void editableField(std::string name, T S::*member) {
    field(name, member);
    makeEditable(name, [this, member, name](const Json& value) {
      const ArgSpec spec = Arg<T>::spec();
      if (auto must = checkValue(spec, value); !must.empty())
        throw Error(name + " must be " + must);
      state_.*member = Arg<T>::get(value);
    });
  }
  // A field the page may write with `set`, through a writer that throws Error to refuse.
  template <class T>
  void editableField(std::string name, T S::*member, std::function<void(const Json&)> write) {
    field(name, member);
    makeEditable(name, std::move(write));
  }
  // Declares a field computed from others: re-sent whenever one of `sources` is announced.
  template <class F>
  void derived(std::string name, std::initializer_list<std::string_view> sources, F read) {
    addField(name, nullptr, std::move(read));
    dependsOn(name, sources);
  }

  S state_;
};

}  // namespace tarnel
