/*
 * Converts the store's smaller records to and from JSON, and their enums to and from the texts
 * used there. Each toJSON and its fromJSON form a pair that must agree on keys, on which fields
 * may be absent and, where a record has dates, on the JSONDateForm passed in. Decoding runs inside
 * detail::decodeWith and fills a fresh record field by field. PendingMemoryWrite also nests a
 * draft, whose own decoding error is carried outward under the draft's key.
 */
#include "memory/store/memory_records.hpp"

namespace orvek::memory {

namespace {

// Absent leaves the key out, which keeps it distinct from an empty text, written as "".
void putText(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

// A count of 0 is present and is written as 0; only an absent one is dropped.
void putInteger(Json& object, const char* key, const std::optional<std::int64_t>& value) {
    if (value) object[key] = *value;
}

}  // namespace

Json SitePolicy::toJSON() const {
    return Json{{"site_key", siteKey}, {"may_remember", mayRemember}, {"memory_count", memoryCount}};
}

Decoded<SitePolicy> SitePolicy::fromJSON(const Json& json) {
    return detail::decodeWith<SitePolicy>([&] {
        detail::JSONFields fields(json, JSONDateForm::secondsSince1970);
        SitePolicy policy;
        policy.siteKey = fields.requiredText("site_key");
        policy.mayRemember = fields.requiredBool("may_remember");
        policy.memoryCount = fields.requiredInt64("memory_count");
        return policy;
    });
}

Json MemoryEvent::toJSON(JSONDateForm dates) const {
    Json object = Json::object();
    object["id"] = id;
    putText(object, "memory_id", memoryID);
    object["kind"] = kind;
    // The date is the one field whose JSON shape depends on the caller's choice, so a reader has
    // to be given the same form.
    object["at"] = detail::dateJSON(at, dates);
    putText(object, "actor", actor);
    putText(object, "detail", detail);
    return object;
}

Decoded<MemoryEvent> MemoryEvent::fromJSON(const Json& json, JSONDateForm dates) {
    return detail::decodeWith<MemoryEvent>([&] {
        detail::JSONFields fields(json, dates);
        MemoryEvent event;
        event.id = fields.requiredInt64("id");
        event.memoryID = fields.optionalText("memory_id");
        event.kind = fields.requiredText("kind");
        event.at = fields.requiredDate("at");
        event.actor = fields.optionalText("actor");
        event.detail = fields.optionalText("detail");
        return event;
    });
}

std::string_view rawValue(MemoryWriteMode mode) {
    switch (mode) {
        case MemoryWriteMode::saveAndNotify:
            return "save-and-notify";
        case MemoryWriteMode::askFirst:
            return "ask-first";
        case MemoryWriteMode::off:
            return "off";
    }
    // A value outside the enumerators reads as "off", the mode that allows the least.
    return "off";
}

std::optional<MemoryWriteMode> memoryWriteModeFromRaw(std::string_view raw) {
    // Searches allMemoryWriteModes, so a mode added to the enum but not to that array would be
    // written and then not recognised on reading.
    for (MemoryWriteMode mode : allMemoryWriteModes) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

Json MemorySettings::toJSON() const {
    Json object = Json::object();
    // Leaving the key out records that the user has not chosen, which is different from choosing
    // "off".
    if (writeMode) object["writeMode"] = std::string(rawValue(*writeMode));
    object["agentsCanRead"] = agentsCanRead;
    putInteger(object, "defaultExpiryDays", defaultExpiryDays);
    putInteger(object, "taskContextExpiryDays", taskContextExpiryDays);
    return object;
}

Decoded<MemorySettings> MemorySettings::fromJSON(const Json& json) {
    return detail::decodeWith<MemorySettings>([&] {
        detail::JSONFields fields(json, JSONDateForm::secondsSince1970);
        MemorySettings settings;
        settings.writeMode = fields.optionalEnum<MemoryWriteMode>("writeMode", memoryWriteModeFromRaw);
        // Read as a required field, so the struct's default of true does not stand in for a
        // missing key.
        settings.agentsCanRead = fields.requiredBool("agentsCanRead");
        settings.defaultExpiryDays = fields.optionalInt64("defaultExpiryDays");
        settings.taskContextExpiryDays = fields.optionalInt64("taskContextExpiryDays");
        return settings;
    });
}

std::string_view rawValue(PendingMemoryWrite::Operation operation) {
    // Any value other than add gives "update"; a third operation would need its own case here and
    // in pendingOperationFromRaw.
    return operation == PendingMemoryWrite::Operation::add ? "add" : "update";
}

std::optional<PendingMemoryWrite::Operation> pendingOperationFromRaw(std::string_view raw) {
    if (raw == "add") return PendingMemoryWrite::Operation::add;
    if (raw == "update") return PendingMemoryWrite::Operation::update;
    return std::nullopt;
}

Json PendingMemoryWrite::toJSON(JSONDateForm dates) const {
    Json object = Json::object();
    object["id"] = id;
    object["operation"] = std::string(rawValue(operation));
    putText(object, "targetID", targetID);
    // The draft gets the same date form as createdAt below, so a single form reads the whole
    // object back.
    object["draft"] = draft.toJSON(dates);
    object["createdAt"] = detail::dateJSON(createdAt, dates);
    return object;
}

Decoded<PendingMemoryWrite> PendingMemoryWrite::fromJSON(const Json& json, JSONDateForm dates) {
    return detail::decodeWith<PendingMemoryWrite>([&] {
        detail::JSONFields fields(json, dates);
        PendingMemoryWrite pending;
        pending.id = fields.requiredText("id");
        pending.operation = fields.requiredEnum<Operation>("operation", pendingOperationFromRaw);
        pending.targetID = fields.optionalText("targetID");
        // The draft is an object, not a plain value, so it is fetched as raw JSON and handed to
        // its own decoder.
        const Json* draft = fields.present("draft");
        // The pointer is dereferenced right after this, so decoding has to end here when it is
        // null.
        if (draft == nullptr) fields.fail("draft", "missing");
        auto decoded = MemoryEntryDraft::fromJSON(*draft, dates);
        // The nested decoder returns its error as a value; it is thrown again here so that the
        // enclosing decodeWith sees one failure for the whole record.
        if (!decoded) {
            const auto& error = decoded.error();
            // Joins the paths so that the error names the inner field: with "draft" outside and
            // "text" inside, the key is "draft.text". An empty inner key adds no dot and leaves
            // "draft".
            throw detail::DecodeFailure{fields.keyPath("draft") + (error.key.empty() ? "" : "." + error.key),
                                        error.message};
        }
        pending.draft = decoded.value();
        pending.createdAt = fields.requiredDate("createdAt");
        return pending;
    });
}

}  // namespace orvek::memory
