// JSON text in and out for dhctl's commands.
#pragma once

#include "dhctl/client.hh"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace dhctl {

// `v` on one line.
inline std::string compact(const rapidjson::Value& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

// A daemon's answer; one that is not JSON is the daemon's failure. Numbers
// are read to the last bit, so that they print as the daemon wrote them.
inline rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (doc.HasParseError()) throw dhctl_error(failure::daemon, -5, "The daemon answered no JSON");
    return doc;
}

}  // namespace dhctl
