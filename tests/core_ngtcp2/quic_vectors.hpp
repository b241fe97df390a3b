/*
 * Hex strings for checking QUIC packet protection stage by stage: secrets, the keys, IVs and
 * header protection keys drawn from them, then packets taken apart into header, frames, sample,
 * mask and protected result. The values of an encrypted packet form a chain, so a test can compare
 * one stage at a time and see where a computation goes astray. Long strings carry a space between
 * 16-byte groups but none where two literals join, so code that decodes them has to skip spaces.
 */
#pragma once

#include <cstddef>
#include <string_view>

// The sample packets of QUIC-TLS (RFC 9001, Appendix A), as the RFC prints them: the client's
// first Destination Connection ID is 8394c8f03e515708.
namespace quorvelin::test::quic_vectors {

inline constexpr std::string_view kDestinationConnectionId = "8394c8f03e515708";

// Extracted from the connection ID with the salt fixed for QUIC version 1, so both ends can
// compute it before they exchange any key.
inline constexpr std::string_view kInitialSecret =
    "7db5df06e7a69e432496adedb0085192 3595221596ae2ae9fb8115c1e9ed0a44";

inline constexpr std::string_view kClientInitialSecret =
    "c00cf151ca5be075ed0ebfb5c80323c4 2d6b7db67881289af4008f1f6c357aea";
// Expanded from kClientInitialSecret with kInfoQuicKey; 16 bytes, since Initial packets use
// AES-128-GCM.
inline constexpr std::string_view kClientKey = "1f369613dd76d5467730efcbe3b1a22d";
// The nonce is this IV with the packet number XORed into its low end: for packet number 2 the last
// byte 5c becomes 5e.
inline constexpr std::string_view kClientIv = "fa044b2f42a3fd3b46fb255c";
inline constexpr std::string_view kClientHp = "9f50449e04a0e810283a1e9933adedd2";

// Comes from the same kInitialSecret as the client's, but through kInfoServerIn, which gives each
// direction keys of its own.
inline constexpr std::string_view kServerInitialSecret =
    "3c199828fd139efd216c155ad844cc81 fb82fa8d7446fa7d78be803acdda951b";
inline constexpr std::string_view kServerKey = "cf3a5331653c364c88f0f379b6067e37";
inline constexpr std::string_view kServerIv = "0ac1493ca1905853b0bba03e";
inline constexpr std::string_view kServerHp = "c206b8d9b9f0f37644430b490eeaa314";

// HKDF-Expand-Label's info for each label and output length.
inline constexpr std::string_view kInfoClientIn = "00200f746c73313320636c69656e7420696e00";
// The first two bytes are the output length: 0020 asks for 32 bytes, the size of the secrets
// above.
inline constexpr std::string_view kInfoServerIn = "00200f746c7331332073657276657220696e00";
// 0010 asks for 16 bytes, the length of kClientKey, so this string does not fit the 32-byte
// ChaCha20 key.
inline constexpr std::string_view kInfoQuicKey = "00100e746c7331332071756963206b657900";
inline constexpr std::string_view kInfoQuicIv = "000c0d746c733133207175696320697600";
inline constexpr std::string_view kInfoQuicHp = "00100d746c733133207175696320687000";

// The client's Initial: a CRYPTO frame, padded with zeros to 1162 bytes of payload.
inline constexpr std::size_t kClientInitialPayloadLength = 1162;
// The CRYPTO frame alone takes 245 bytes: 4 of frame header and 241 (40f1 as a variable-length
// integer) of handshake data. The padding is left out here, so 1162 - 245 = 917 zero bytes have to
// be appended before encrypting.
inline constexpr std::string_view kClientInitialFrames =
    "060040f1010000ed0303ebf8fa56f129 39b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a 00080006001d00170018001000070005"
    "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408 050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806 048000ffff";
// The length field 449e is 1182: 4 bytes of packet number, 1162 of payload and 16 of tag.
inline constexpr std::string_view kClientInitialHeader =
    "c300000001088394c8f03e5157080000449e00000002";
// The sample starts 4 bytes after the start of the packet number. That number takes 4 bytes here,
// so these are the first 16 bytes of ciphertext.
inline constexpr std::string_view kClientInitialSample = "d1b1c98dd7689fb8ec11d242b123dc9b";
// In a long header only the low four bits of the first byte are masked: c3 ^ (43 & 0f) = c0. The
// other four mask bytes cover the packet number: 00000002 ^ 7b9aec36 = 7b9aec34.
inline constexpr std::string_view kClientInitialMask = "437b9aec36";
inline constexpr std::string_view kClientInitialProtectedHeader =
    "c000000001088394c8f03e5157080000449e7b9aec34";
// Protected header, ciphertext and tag together: 22 + 1162 + 16 = 1200 bytes.
inline constexpr std::string_view kClientInitialPacket =
    "c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

// The server's Initial: an ACK and a CRYPTO frame, no padding; packet number 1 in two bytes.
inline constexpr std::string_view kServerInitialFrames =
    "02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
    "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
    "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00"
    "020304";
// Here 4075 is 117: 2 bytes of packet number, 99 of frames and 16 of tag.
inline constexpr std::string_view kServerInitialHeader = "c1000000010008f067a5502a4262b50040750001";
// With a two-byte packet number the sample skips the first two ciphertext bytes, 5a48.
inline constexpr std::string_view kServerInitialSample = "2cd0991cd25b0aac406a5816b6394100";
// Only three mask bytes are used: c1 ^ (2e & 0f) = cf and 0001 ^ c0d8 = c0d9.
inline constexpr std::string_view kServerInitialMask = "2ec0d8356a";
inline constexpr std::string_view kServerInitialProtectedHeader =
    "cf000000010008f067a5502a4262b5004075c0d9";
inline constexpr std::string_view kServerInitialPacket =
    "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
    "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
    "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
    "2158407dd074ee";

// A Retry answering the client's Initial; its last 16 bytes are the integrity tag.
inline constexpr std::string_view kRetryPacket =
    "ff000000010008f067a5502a4262b574 6f6b656e04a265ba2eff4d829058fb3f"
    "0f2496ba";

// A 1-RTT packet under ChaCha20-Poly1305: one PING frame, packet number 654360564 sent in
// three bytes, an empty Destination Connection ID.
inline constexpr std::string_view kChaChaSecret =
    "9ac312a7f877468ebe69422748ad00a1 5443f18203a07d6060f688f30f21632b";
inline constexpr std::string_view kChaChaKey =
    "c6d98ff3441c3fe1b2182094f69caa2e d4b716b65488960a7a984979fb23e1c8";
inline constexpr std::string_view kChaChaIv = "e0459b3474bdd0e44a41c144";
inline constexpr std::string_view kChaChaHp =
    "25a282b9e82f06f21f488917a4fc8f1b 73573685608597d0efcb076b0ab7a7a4";
// The secret of the next key phase, expanded from kChaChaSecret; the header protection key stays
// the same across a key update.
inline constexpr std::string_view kChaChaKu =
    "1223504755036d556342ee9361d25342 1a826c9ecdf3c7148684b36b714881f9";
// In hex 2700bff4; the header carries only the low three bytes, 00bff4.
inline constexpr unsigned long long kChaChaPacketNumber = 654360564;
// The full packet number goes into the nonce, not the shortened one: 4a41c144 ^ 2700bff4 =
// 6d417eb0.
inline constexpr std::string_view kChaChaNonce = "e0459b3474bdd0e46d417eb0";
inline constexpr std::string_view kChaChaHeader = "4200bff4";
inline constexpr std::string_view kChaChaPayload = "01";
// One byte of payload and 16 of tag.
inline constexpr std::string_view kChaChaCiphertext = "655e5cd55c41f69080575d7999c25a5bfb";
// The three-byte packet number makes the sample skip one ciphertext byte, and it then reaches
// exactly to the packet's end.
inline constexpr std::string_view kChaChaSample = "5e5cd55c41f69080575d7999c25a5bfb";
// A short header has five masked bits in its first byte, not four: 42 ^ (ae & 1f) = 4c.
inline constexpr std::string_view kChaChaMask = "aefefe7d03";
inline constexpr std::string_view kChaChaProtectedHeader = "4cfe4189";
inline constexpr std::string_view kChaChaPacket = "4cfe4189655e5cd55c41f69080575d7999c25a5bfb";

}  // namespace quorvelin::test::quic_vectors
