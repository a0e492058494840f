// The MessagePack form of fq::Value, for exchanges between the agent's own instances. Every
// kind round-trips exactly: nothing, bool, int64, float32, float64, text, bytes, lists of any
// value and maps of any value use MessagePack's own types; the other integer kinds, text
// lists, text maps, tagged texts and objects use extension types of this agent (see
// msgpack.cpp). Objects travel as their type name and plain form and are rebuilt by the
// decoder registered for that type name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::codec {

// Appends the encoding of `v`; fails for an object without a plain form.
Result<void> AppendMsgPack(std::string& out, const Value& v);
Result<std::string> EncodeMsgPack(const Value& v);
// Appends the plain MessagePack that other programs read: signed integers always in the 9-byte
// int 64 form (0xd3), floats in the float 64 form (0xcb), text lists and maps as arrays and maps,
// objects as their plain form, no extension types.
Result<void> AppendMsgPackWire(std::string& out, const Value& v);

// Reads one value from the front of `data` and advances past it. Malformed or truncated input
// is an error and leaves `data` unchanged.
Result<Value> ReadMsgPack(std::string_view& data);
// Decodes a buffer that holds exactly one value.
Result<Value> DecodeMsgPack(std::string_view data);

// Rebuilds an object of `type_name` (its ValueObject::TypeName()) from its plain form.
using MsgPackObjectDecoder = std::function<Result<Value>(const Value& plain)>;
void RegisterMsgPackObject(std::string type_name, MsgPackObjectDecoder decoder);

}  // namespace fq::codec
