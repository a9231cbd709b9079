// The JSON types every layer shares (RapidJSON values over UTF-8 with the
// memory-pool allocator) and the one way a value becomes text.
#pragma once

#include <rapidjson/document.h>

#include <string>

using dh_json_allocator = rapidjson::MemoryPoolAllocator<>;
using dh_json_value = rapidjson::Value;
using dh_json_document = rapidjson::Document;

// Compact JSON text of a value. Bytes that are no UTF-8 (a module's answer
// in an error message, say) come out as U+FFFD and numbers that are NaN or
// infinite as null, so the text is always valid JSON.
std::string dh_json_to_string(const dh_json_value& value);
