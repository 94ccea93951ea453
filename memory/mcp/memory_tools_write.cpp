// The writing tools (memory_add, memory_update, memory_forget). Before anything reaches the store they
// apply, in a fixed order, the session's read-only switch, the argument rules, the content policy (length,
// then secrets), the site policy and the user's write mode; a write the user wants to approve is staged in
// the consent queue and answered as pending.

#include <set>
#include <utility>

#include "memory/mcp/memory_mcp_server.hpp"
#include "memory/policy/restricted_categories.hpp"
#include "memory/policy/secret_detector.hpp"
#include "memory/store/memory_expiry.hpp"
#include "memory/store/memory_store.hpp"
#include "platform/url.hpp"
#include "memory/store/site_key.hpp"
#include "platform/text.hpp"
#include "platform/log.hpp"

namespace orvek::memory {

using orvek::platform::ParsedURL;

namespace {

// What happens to a write, from the user's write mode and the session's consent switch. An explicit choice
// of the user wins over the session switch.
struct WriteDecision {
    // refuse answers that writes are off, save goes to the store at once, and hold stages the
    // write for the user.
    enum class Kind { refuse, save, hold } kind;
    bool consent = false;  // for hold: held because the session requires consent, not the user's choice
};

// With no mode chosen and consent required, the result is hold with consent true. With askFirst it
// is hold with consent false, whatever the session says, and with saveAndNotify it is save even
// when the session requires consent. The switch has no default, so a compiler can warn when a mode
// is added; a mode it does not list would fall through to the session rule.
WriteDecision decideWrite(const std::optional<MemoryWriteMode>& mode, bool requiresConsent) {
    if (mode) {
        switch (*mode) {
            case MemoryWriteMode::off:
                return {WriteDecision::Kind::refuse};
            case MemoryWriteMode::saveAndNotify:
                return {WriteDecision::Kind::save};
            case MemoryWriteMode::askFirst:
                return {WriteDecision::Kind::hold, false};
        }
    }
    return requiresConsent ? WriteDecision{WriteDecision::Kind::hold, true} : WriteDecision{WriteDecision::Kind::save};
}

// A missing text and one of only white space both come back empty, so the callers need a single
// check for "text is required".
std::string trimmedText(const std::optional<std::string>& text) {
    if (!text) return {};
    return std::string(orvek::platform::trimWhitespace(*text));
}

// The registrable domain of a tab address that is an absolute HTTP or HTTPS URL with a host.
std::optional<std::string> webSiteOf(const std::string& tabURL) {
    auto url = ParsedURL::parse(tabURL);
    if (!url || !url->scheme) return std::nullopt;
    const std::string scheme = orvek::platform::asciiLowercased(*url->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!url->host || url->host->empty()) return std::nullopt;
    return SiteKey::registrable(*url);
}

}  // namespace

// Broken arguments throw ToolInputError, while a policy that says no returns a refused outcome.
// The read-only check comes before openStore, so a read-only session is answered without opening
// the store. The store is written only at the end, through either stage or add, so an earlier exit
// leaves no partial memory.
ToolOutcome MemoryMCPServer::add(const ToolArguments& arguments) {
    if (configuration_.readOnly) return ToolOutcome::refused(MemoryRefusal::readOnly, readOnlyDetail);
    MemoryStore& store = openStore();

    const auto kind =
        arguments.enumValue<MemoryKind>("kind", allMemoryKinds, [](MemoryKind k) { return rawValue(k); });
    if (!kind) throw ToolInputError("kind is required");
    const auto scope =
        arguments.enumValue<MemoryScope>("scope", allMemoryScopes, [](MemoryScope s) { return rawValue(s); });
    if (!scope) throw ToolInputError("scope is required");
    const std::string text = trimmedText(arguments.string("text"));
    if (text.empty()) throw ToolInputError("text is required");

    // Checks the trimmed text, which is exactly what gets stored, so surrounding white space does
    // not count towards the length.
    if (auto refusal = contentRefusal(text)) return *refusal;
    const std::optional<std::string> reason = arguments.string("reason");
    if (reason) {
        // The reason and the key are kept with the memory, so they are screened like the text. The
        // refusal names the pattern only and does not repeat the matched value.
        if (auto pattern = SecretDetector::detect(*reason)) {
            const std::string label(rawValue(*pattern));
            return ToolOutcome::refused(MemoryRefusal::secretDetected, "reason matches the " + label + " pattern",
                                        {{"pattern", label}});
        }
    }
    const std::optional<std::string> key = arguments.string("key");
    if (key) {
        if (auto pattern = SecretDetector::detect(*key)) {
            const std::string label(rawValue(*pattern));
            return ToolOutcome::refused(MemoryRefusal::secretDetected,
                                        "key matches the " + label + " pattern; keys are labels, not values",
                                        {{"pattern", label}});
        }
    }

    const std::optional<std::string> site = arguments.string("site");
    const std::optional<std::string> tabURL = arguments.string("tab_url");
    std::optional<std::string> siteKey;
    if (site) {
        siteKey = SiteKey::normalize(*site);
        if (!siteKey) throw ToolInputError("site '" + *site + "' is not a host");
    }
    // Unlike `site`, a tab address that gives no key is not an error here, because it mainly
    // records provenance. It matters later only if scope "site" has nothing else to go by.
    const std::optional<std::string> tabSiteKey = tabURL ? SiteKey::normalize(*tabURL) : std::nullopt;

    // Sensitive kinds of site are refused whatever the scope, before any opt-out is looked up.
    for (const std::optional<std::string>* candidate : {&tabURL, &site}) {
        if (!*candidate) continue;
        // Tests the arguments as given, not the normalised keys, so a tab address that yields no
        // key is still examined. The tab comes first and is the one named when both match.
        if (auto category = RestrictedCategories::isRestrictedURLString(**candidate)) {
            const std::string raw(rawValue(*category));
            return ToolOutcome::refused(MemoryRefusal::restrictedSite, **candidate + " is a " + raw + " site",
                                        {{"category", raw}});
        }
    }
    // Remembers the keys already looked up: when `site` and `tab_url` both lead to the same key,
    // the policy is read once. as_const gives both pointers the same type, which the braced list
    // needs.
    std::set<std::string> checked;
    for (const std::optional<std::string>* candidate : {&std::as_const(siteKey), &tabSiteKey}) {
        if (!*candidate || !checked.insert(**candidate).second) continue;
        // One opted-out site is enough. A memory about an allowed site is refused too when it
        // comes from a tab on a site the user turned off.
        if (!store.mayRemember(**candidate)) {
            return ToolOutcome::refused(MemoryRefusal::siteOptedOut, "the user turned memory off for " + **candidate,
                                        {{"site", **candidate}});
        }
    }

    // Only the field that belongs to the scope is filled. With scope "global" both stay empty even
    // if a site was given; that site then served only the checks above.
    std::optional<std::string> draftSpaceID;
    std::optional<std::string> draftSiteKey;
    switch (*scope) {
        case MemoryScope::global:
            break;
        case MemoryScope::space:
            if (!configuration_.spaceID) {
                throw ToolInputError("scope 'space' needs a current Space (ORVEK_SPACE_ID is unset); use scope 'global'");
            }
            draftSpaceID = configuration_.spaceID;
            break;
        case MemoryScope::site:
            // The explicit site wins over the tab, so a memory about github.com noted while
            // reading another site is filed under github.com.
            draftSiteKey = siteKey ? siteKey : tabSiteKey;
            if (!draftSiteKey) throw ToolInputError("scope 'site' requires `site` or `tab_url`");
            break;
    }

    const double confidence = arguments.double_("confidence").value_or(defaultConfidence);
    // Written as a negated range so that NaN fails as well: every comparison with NaN is false,
    // and testing for below 0 or above 1 would let it through.
    if (!(confidence >= 0 && confidence <= 1)) throw ToolInputError("confidence must be between 0 and 1");

    const MemorySettings settings = readSettings(store);
    // The write mode is consulted after the argument and site checks, so their errors and refusals
    // are given even when writes are off.
    const WriteDecision decision = decideWrite(settings.writeMode, configuration_.requiresConsent);
    if (decision.kind == WriteDecision::Kind::refuse) {
        return ToolOutcome::refused(MemoryRefusal::writesOff, writesOffDetail);
    }

    std::optional<std::int64_t> days = arguments.int_("expires_in_days");
    // Looks only at the caller's number, before the default is filled in, so 0 is an error and
    // does not mean "no expiry".
    if (days && *days < 1) throw ToolInputError("expires_in_days must be at least 1");
    if (!days) days = settings.defaultExpiry(*kind);
    // No upper bound on the days: the sum cannot overflow and is held at the latest date that can be written.
    const std::optional<double> expiresAt = expiryAfterDays(store.now(), days);

    const std::optional<MemorySpaceInfo> current = currentSpace();
    // The tab's own site is preferred. Without a usable web address, the site recorded for the
    // Space's prompt stands in, and if that read fails the memory is still stored, just without an
    // origin site.
    std::optional<std::string> originSite = tabURL ? webSiteOf(*tabURL) : std::nullopt;
    if (!originSite && configuration_.spaceID) {
        try {
            originSite = store.promptSite(*configuration_.spaceID);
        } catch (...) {
            orvek::platform::logCaughtFailure("reading the prompt site of the Space");
            originSite.reset();
        }
    }
    // Without a current Space only the site can be given. The string_view points into originSite,
    // which therefore has to live until make returns.
    MemoryOrigin origin = current ? MemoryOrigin::make(*current, originSite)
                                  : MemoryOrigin::make(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       originSite ? std::optional<std::string_view>(*originSite)
                                                                  : std::nullopt);

    MemoryEntryDraft draft;
    draft.kind = *kind;
    draft.text = text;
    draft.scope = *scope;
    draft.spaceID = draftSpaceID;
    draft.siteKey = draftSiteKey;
    draft.key = key;
    // The agent and session come from the configuration, not from the arguments, so a call cannot
    // name another writer.
    draft.agentID = configuration_.agentID;
    draft.sessionID = configuration_.sessionID;
    draft.tabURL = tabURL;  // the store cleans it
    draft.reason = reason;
    draft.confidence = confidence;
    // No tool argument leads here: a memory added by an agent starts unpinned.
    draft.pinned = false;
    draft.expiresAt = expiresAt;
    draft.origin = std::move(origin);

    if (decision.kind == WriteDecision::Kind::hold) {
        // The staged draft is complete, with its origin and an expiry date already counted from
        // the time of this call. There is no target id, because an add refers to no existing
        // memory.
        const PendingMemoryWrite pending = store.stage(draft, PendingMemoryWrite::Operation::add, std::nullopt);
        return pendingOutcome(pending, decision.consent);
    }
    const MemoryEntry stored = store.add(draft);
    // Answers from the stored entry and not from the draft, since the id and the superseded memory
    // are known only after the store has taken it.
    return {{{"ok", true},
             {"id", stored.id},
             {"superseded", stored.supersedes ? Json(*stored.supersedes) : Json(nullptr)},
             {"entry", json(stored, current, OriginNames(store))}},
            false};
}

// Applies the same order as add up to the write mode, then splits: save changes the memory
// directly, while hold stages a draft that carries the new text and the target's id.
ToolOutcome MemoryMCPServer::update(const ToolArguments& arguments) {
    if (configuration_.readOnly) return ToolOutcome::refused(MemoryRefusal::readOnly, readOnlyDetail);
    MemoryStore& store = openStore();

    const std::optional<std::string> id = arguments.string("id");
    if (!id || id->empty()) throw ToolInputError("id is required");
    const std::string text = trimmedText(arguments.string("text"));
    if (text.empty()) throw ToolInputError("text is required");
    if (auto refusal = contentRefusal(text)) return *refusal;

    const MemorySettings settings = readSettings(store);
    const WriteDecision decision = decideWrite(settings.writeMode, configuration_.requiresConsent);
    if (decision.kind == WriteDecision::Kind::refuse) {
        return ToolOutcome::refused(MemoryRefusal::writesOff, writesOffDetail);
    }

    if (decision.kind == WriteDecision::Kind::save) {
        store.update(*id, text, configuration_.agentID);
        // Read back after the write, so the answer shows the memory as the store now holds it. If
        // it cannot be found any more, the call ends as not found.
        const std::optional<MemoryEntry> entry = store.get(*id);
        if (!entry) throw MemoryStoreError::notFound(*id);
        return {{{"ok", true}, {"id", *id}, {"entry", json(*entry, currentSpace(), OriginNames(store))}}, false};
    }

    const std::optional<MemoryEntry> target = store.get(*id);
    // Staging does not pass through store.update, so the target is checked here, before the user
    // is asked to approve a change. A memory that was already forgotten counts as not found.
    if (!target || target->isDeleted()) throw MemoryStoreError::notFound(*id);
    MemoryEntryDraft draft;
    // Kind, scope, Space, site and key are copied from the target, so the pending change describes
    // the same memory with only its text replaced.
    draft.kind = target->kind;
    draft.text = text;
    draft.scope = target->scope;
    draft.spaceID = target->spaceID;
    draft.siteKey = target->siteKey;
    draft.key = target->key;
    draft.agentID = configuration_.agentID;
    draft.sessionID = configuration_.sessionID;
    draft.confidence = defaultConfidence;
    draft.pinned = false;
    // The id ties the staged text to the memory it is meant to replace; add passes none at this
    // point.
    const PendingMemoryWrite pending = store.stage(draft, PendingMemoryWrite::Operation::update, *id);
    return pendingOutcome(pending, decision.consent);
}

// The session's read-only switch still stops this tool. Only the user's write mode and the consent
// switch are left out, which is why no settings are read here.
ToolOutcome MemoryMCPServer::forget(const ToolArguments& arguments) {
    if (configuration_.readOnly) return ToolOutcome::refused(MemoryRefusal::readOnly, readOnlyDetail);
    MemoryStore& store = openStore();

    const std::optional<std::string> id = arguments.string("id");
    if (!id || id->empty()) throw ToolInputError("id is required");
    // Forgetting is soft and never held: the user can restore it, and may forget even with writes off.
    store.forget(*id, configuration_.agentID);
    return {{{"ok", true}, {"id", *id}}, false};
}

}  // namespace orvek::memory
