// CUpdateKeys: the publisher's minisign public keys that update manifests
// must be signed with, from the build setting TARNFOLD_UPDATE_PUBLIC_KEYS
// (one or more "RW..." lines separated by ';'; several let a publisher
// rotate keys). A build without keys checks no signature.
//
// The build's instance (Get) is parsed once, on first use, and read-only
// afterwards: safe on any thread. Other instances (tests) are built from a
// text. Get is defined in a translation unit of its own (BuildKeys.cpp), so
// that an executable may bring its own definition instead: the tests build
// updater_signed that way, with test-only keys, beside the plain updater.
#pragma once

#include "tarnfold/core/Minisign.h"

#include <string>

class CUpdateKeys
{
public:
    // The keys compiled into this build (or into this executable).
    static const CUpdateKeys& Get();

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
