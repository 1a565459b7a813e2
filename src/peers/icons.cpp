/*
 * Keeps a table that ties each icon's name and file name to the global string that holds its URL.
 * InitIcons walks the table once and fills the strings from the configured base URL; until then
 * they are empty. IconNameOfUrl goes the other way, from a URL's file name back to the icon's
 * name, through the copy of the table that IconTable hands out. The strings are plain globals
 * written without a lock, so InitIcons has to finish before other threads read them.
 */
#include "peers/icons.h"

namespace zivarar::icons {

std::string iconBaseUrl;

std::string DownloadFirmware, UpdateFailed, BerhasilMemanggilPetugas, GagalMemanggilPetugas,
    KartuTidakDidukung, KendaraanLainTelahMasuk, KendaraanMasihDidalam, KendaraanSudahKeluar,
    KendaraanTerkunci, KendaraanTidakSesuai, KendaraanTidakTerdaftar, KuotaKendaraanPenuh,
    MembershipBerakhir, PembayaranQRIS, LPRTidakTerdeteksi, PrinterTidakTerhubung,
    ProsesMemanggilPetugas, SaldoTidakCukup, ScannerTidakTerhubung, KendaraanTidakDitemukan,
    GagalCetakStrukIn, SystemUpdate, TapKartuKembali, TekanTombolBantuan,
    TempelKartuAtauTombolTiket, TempelKartuAtauScanTiket, TiketKartuSudahDigunakan,
    GagalCetakStrukOut, TransaksiBerhasil, TransaksiGagal, TransaksiTidakDitemukan, Alert;

namespace {

// Joins the public entry to the address of its variable, which lets InitIcons assign the URLs in a
// loop while IconTable exposes the entry without the pointer.
struct Slot {
  IconEntry entry;
  std::string* value;
};

// Built on first use and then shared. A new icon needs a row here as well as its definition above
// and its extern declaration in the header; without the row its string stays empty. Name and file
// may differ, as with TempelKartuAtauScanTiket and TempelKartuScanTiket.svg, so neither can be
// derived from the other.
const std::vector<Slot>& Slots() {
  static const std::vector<Slot> kSlots = {
      {{"DownloadFirmware", "DownloadingFirmwareUpdate.svg"}, &DownloadFirmware},
      {{"UpdateFailed", "UpdateFailed.svg"}, &UpdateFailed},
      {{"BerhasilMemanggilPetugas", "BerhasilMemanggilPetugas.svg"}, &BerhasilMemanggilPetugas},
      {{"GagalMemanggilPetugas", "GagalMemanggilPetugas.svg"}, &GagalMemanggilPetugas},
      {{"KartuTidakDidukung", "KartuTidakDidukung.svg"}, &KartuTidakDidukung},
      {{"KendaraanLainTelahMasuk", "KendaraanLainTelahMasukLokasiParkir.svg"}, &KendaraanLainTelahMasuk},
      {{"KendaraanMasihDidalam", "KendaraanMasihDidalam.svg"}, &KendaraanMasihDidalam},
      {{"KendaraanSudahKeluar", "KendaraanSudahKeluar.svg"}, &KendaraanSudahKeluar},
      {{"KendaraanTerkunci", "KendaraanTerkunci.svg"}, &KendaraanTerkunci},
      {{"KendaraanTidakSesuai", "KendaraanTidakSesuai.svg"}, &KendaraanTidakSesuai},
      {{"KendaraanTidakTerdaftar", "KendaraanTidakTerdaftar.svg"}, &KendaraanTidakTerdaftar},
      {{"KuotaKendaraanPenuh", "KuotaKendaraanPenuh.svg"}, &KuotaKendaraanPenuh},
      {{"MembershipBerakhir", "MembershipBerakhir.svg"}, &MembershipBerakhir},
      {{"PembayaranQRIS", "PembayaranQRIS.svg"}, &PembayaranQRIS},
      {{"LPRTidakTerdeteksi", "LPRTidakTerdeteksi.svg"}, &LPRTidakTerdeteksi},
      {{"PrinterTidakTerhubung", "PrinterTidakTerhubung.svg"}, &PrinterTidakTerhubung},
      {{"ProsesMemanggilPetugas", "ProsesMemanggilPetugas.svg"}, &ProsesMemanggilPetugas},
      {{"SaldoTidakCukup", "SaldoTidakCukup.svg"}, &SaldoTidakCukup},
      {{"ScannerTidakTerhubung", "ScannerTidakTerhubung.svg"}, &ScannerTidakTerhubung},
      {{"KendaraanTidakDitemukan", "StatusKendaraanTidakDitemukan.svg"}, &KendaraanTidakDitemukan},
      {{"GagalCetakStrukIn", "StrukGagalCetakTransaksiBatal.svg"}, &GagalCetakStrukIn},
      {{"SystemUpdate", "SystemUpdate.svg"}, &SystemUpdate},
      {{"TapKartuKembali", "TapKartuKembali.svg"}, &TapKartuKembali},
      {{"TekanTombolBantuan", "TekanTombolBantuan.svg"}, &TekanTombolBantuan},
      {{"TempelKartuAtauTombolTiket", "TempelKartuAtauTekanTombolTiket.svg"}, &TempelKartuAtauTombolTiket},
      {{"TempelKartuAtauScanTiket", "TempelKartuScanTiket.svg"}, &TempelKartuAtauScanTiket},
      {{"TiketKartuSudahDigunakan", "TiketAtauKartuSudahDigunakan.svg"}, &TiketKartuSudahDigunakan},
      {{"GagalCetakStrukOut", "TransaksiBerhasilStrukGagalCetak.svg"}, &GagalCetakStrukOut},
      {{"TransaksiBerhasil", "TransaksiBerhasil.svg"}, &TransaksiBerhasil},
      {{"TransaksiGagal", "TransaksiGagal.svg"}, &TransaksiGagal},
      {{"TransaksiTidakDitemukan", "TransaksiTidakDitemukan.svg"}, &TransaksiTidakDitemukan},
      {{"Alert", "alert.svg"}, &Alert},
  };
  return kSlots;
}

}  // namespace

const std::vector<IconEntry>& IconTable() {
  // The lambda runs once, on the first call, and keeps the row order of Slots. The string views in
  // the entries point at string literals, so copying them is cheap and they do not expire.
  static const std::vector<IconEntry> kTable = [] {
    std::vector<IconEntry> t;
    for (const auto& s : Slots()) t.push_back(s.entry);
    return t;
  }();
  return kTable;
}

void InitIcons(const config::Config& cfg) {
  iconBaseUrl = cfg.BaseUrl + "/icon-zivarar/";
  for (const auto& s : Slots()) *s.value = iconBaseUrl + std::string(s.entry.file);
}

std::string IconNameOfUrl(std::string_view url) {
  size_t slash = url.rfind('/');
  std::string_view file = slash == std::string_view::npos ? url : url.substr(slash + 1);
  for (const auto& e : IconTable()) {
    if (e.file == file) return std::string(e.name);
  }
  return "";
}

}  // namespace zivarar::icons
