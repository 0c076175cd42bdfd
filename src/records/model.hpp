#pragma once
// Model: one model id with its optional token limits, capability flags and
// default reasoning effort. Optional fields are left out (never null) by
// both writers; the array form holds one to seven elements.

#include "base/result.hpp"
#include "records/json_read.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vlq {

class JsonWriter;

struct Model {
  std::string id;
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> output;
  std::optional<bool> vision;
  std::optional<bool> reasoning;
  std::optional<bool> tool_call;
  std::optional<std::string> default_reasoning_effort;

  friend bool operator==(const Model&, const Model&) = default;
};

bool read_field(JsonSource& s, Model& out);
void write_field(JsonWriter& w, const Model& v);

// The parsed-value reader (the model of a hosted model profile).
Result<Model, ReadError> model_from_value(JsonValue&& value);

// The member "model" in the indented settings writer.
void write_model_field_pretty(JsonWriter& w, const Model& v);
// The member "model" of an object under construction: id and the present
// optional fields only.
void put_model_entry(JsonValue& object, const Model& v);
JsonValue model_to_value(const Model& v);

Model clone_model(const Model& m);

inline constexpr std::string_view kModelIdMessage =
    "Choose the exact public model ID, never a credential or command";
inline constexpr std::string_view kModelLimitMessage = "Known model token limits must be positive";
inline constexpr std::string_view kModelEffortMessage =
    "Imported reasoning default must be a documented effort label";

// The rules every saved, exported or used model must pass; the first that
// fails gives its message.
Result<void> validate_model(const Model& m);

}  // namespace vlq
