// CUpdateKeys: the publisher's minisign public keys that update manifests
// must be signed with, parsed from a key list written as the build setting
// TARNFOLD_UPDATE_PUBLIC_KEYS takes it (one or more "RW..." lines separated
// by ';'; several let a publisher rotate keys). A list without keys checks
// no signature.
//
// The updater's entry (main.cpp) builds the one instance of a run from a
// text compiled into the executable, never from anything read at run time,
// and hands it to the objects that check signatures. Read-only once built:
// safe on any thread.
#pragma once

#include "tarnfold/core/Minisign.h"

#include <string>

namespace tarnfold
{

class CUpdateKeys
{
public:
    // Parses a key list written as the build setting takes it.
    explicit CUpdateKeys(const std::string& configured);

    // True when the setting names anything at all: manifests must then be
    // signed, even when the text did not parse (see GetError).
    bool IsRequired() const { return m_bRequired; }
    // The keys that parsed; empty when the text did not parse as a whole.
    const CMinisignKeySet& GetKeys() const { return m_keys; }
    // Why the text did not parse; empty when it did. With an error every
    // signature is refused: a build meant to check signatures never
    // quietly stops checking.
    const std::string& GetError() const { return m_strError; }

private:
    bool m_bRequired = false;
    CMinisignKeySet m_keys;
    std::string m_strError;
};

} // namespace tarnfold
