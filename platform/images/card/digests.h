// The whole-image digests that preservation DAT files carry (CRC32, MD5, SHA-1, SHA-256), one running digest
// at a time: form_digests reads an image once and keeps one of these per digest and form on threads of
// their own.
#pragma once
#include <memory>
#include <span>
#include <string>

#include <cstdint>

namespace cardimages {

struct Digests {
    std::string crc32, md5, sha1, sha256; ///< Lower-case hexadecimal.
};

enum class DigestKind { Crc32, Md5, Sha1, Sha256 };
inline constexpr DigestKind kDigestKinds[] = {DigestKind::Crc32, DigestKind::Md5, DigestKind::Sha1,
                                              DigestKind::Sha256};

/// The member of `d` that holds digest `kind`.
std::string& digestOf(Digests& d, DigestKind kind);

/// One digest over bytes given in order: CRC32 (libdeflate; big-endian hexadecimal, as DAT files give it)
/// or an EVP message digest. A failure of libcrypto throws hzn::format::DigestError, as the card format's
/// SHA-256 does.
class RunningDigest {
  public:
    explicit RunningDigest(DigestKind kind);
    ~RunningDigest();
    RunningDigest(const RunningDigest&) = delete;
    RunningDigest& operator=(const RunningDigest&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    /// As if `n` bytes of 0xFF followed: the CRC32 in a few dozen multiplications (no byte is hashed),
    /// the others by hashing them.
    void updateBlank(std::uint64_t n);
    /// An independent digest in this one's state.
    std::unique_ptr<RunningDigest> clone() const;
    /// The digest of the bytes so far; the digest goes on (a copy of its state is finished).
    std::string snapshot() const;
    /// The digest of the bytes so far; nothing may follow.
    std::string finish();

  private:
    RunningDigest() = default;
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    std::uint32_t crc_ = 0;
};

/// The CRC32 (as libdeflate_crc32 gives it) of bytes whose CRC32 is `crc`, followed by `n` bytes of 0xFF.
std::uint32_t crc32AppendBlank(std::uint32_t crc, std::uint64_t n);

} // namespace cardimages
