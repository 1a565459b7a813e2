// The voice prompt files, relative to the working directory.
#pragma once

namespace zivarar::audio {

// Compile-time paths of the spoken clips handed to audio::Play. transactionSuccess plays the
// welcome clip at an entry and the goodbye clip at an exit, each on a flow task and only while
// voicePrompts is set. Being inline constexpr, the pointers can be included by several sources
// without a duplicate definition.
inline constexpr const char* kPromptWelcome = "./media/v2/selamat_datang.mp3";
inline constexpr const char* kPromptGoodbye = "./media/v2/selamat_jalan.mp3";
inline constexpr const char* kPromptTapOrTicket = "./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3";
inline constexpr const char* kPromptTapOrScan = "./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3";
inline constexpr const char* kPromptUseQris = "./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3";
inline constexpr const char* kPromptTapAgain = "./media/v2/tap_kembali_kartu_anda.mp3";
inline constexpr const char* kPromptBalanceLow = "./media/v2/saldo_anda_tidak_cukup.mp3";
inline constexpr const char* kPromptPlateNotRead = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi.mp3";
inline constexpr const char* kPromptPlateNotReadOut = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3";
inline constexpr const char* kPromptQuotaFull = "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3";

}  // namespace zivarar::audio
