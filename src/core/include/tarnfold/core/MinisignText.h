// The pieces of minisign's file texts (Minisign.h gives the formats) that
// the verification here and the publisher's key files and signing
// (tarnfold/publish/MinisignSecretKey.h) share. Pure functions: safe on any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tarnfold
{

class CMinisignText
{
public:
    static constexpr const char* UNTRUSTED_PREFIX = "untrusted comment: ";
    static constexpr unsigned char ALGORITHM_ED25519[2] = {'E', 'd'};

    // libsodium must be initialised before its first use; later calls are cheap.
    static bool SodiumReady();
    // True when text starts with prefix; rest then holds what follows it.
    static bool StartsWith(const std::string& text, const char* prefix,
                           std::string* rest = nullptr);
    // Text without the blanks (space, tab, CR, LF) around it.
    static std::string Trim(const std::string& text);
    // The lines of a text split at "\n", one "\r" before each dropped; the
    // empty piece after a final "\n" is no line.
    static std::vector<std::string> Lines(const std::string& text);
    // True when the lines from from on hold only blanks.
    static bool IsBlank(const std::vector<std::string>& lines, size_t from);
    // Standard padded base64.
    static std::string ToBase64(const unsigned char* bytes, size_t size);
    // Exactly size bytes of canonical padded base64, nothing else on the line.
    static bool FromBase64(const std::string& text, unsigned char* bytes, size_t size);
    static void StoreLittleEndian(unsigned char* out, unsigned long long value);
    static unsigned long long LoadLittleEndian(const unsigned char* in);
    static std::array<unsigned char, 64> Blake2b512(const std::string& message);
};

} // namespace tarnfold
