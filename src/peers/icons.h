// URLs of the alert screen icons. They live on the cloud backend under /icon-zivarar/
// and are built once at start-up, before any screen is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"

namespace zivarar::icons {

extern std::string iconBaseUrl;

extern std::string DownloadFirmware;
extern std::string UpdateFailed;
extern std::string BerhasilMemanggilPetugas;
extern std::string GagalMemanggilPetugas;
extern std::string KartuTidakDidukung;
extern std::string KendaraanLainTelahMasuk;
extern std::string KendaraanMasihDidalam;
extern std::string KendaraanSudahKeluar;
extern std::string KendaraanTerkunci;
extern std::string KendaraanTidakSesuai;
extern std::string KendaraanTidakTerdaftar;
extern std::string KuotaKendaraanPenuh;
extern std::string MembershipBerakhir;
extern std::string PembayaranQRIS;
extern std::string LPRTidakTerdeteksi;
extern std::string PrinterTidakTerhubung;
extern std::string ProsesMemanggilPetugas;
extern std::string SaldoTidakCukup;
extern std::string ScannerTidakTerhubung;
extern std::string KendaraanTidakDitemukan;
extern std::string GagalCetakStrukIn;
extern std::string SystemUpdate;
extern std::string TapKartuKembali;
extern std::string TekanTombolBantuan;
extern std::string TempelKartuAtauTombolTiket;
extern std::string TempelKartuAtauScanTiket;
extern std::string TiketKartuSudahDigunakan;
extern std::string GagalCetakStrukOut;
extern std::string TransaksiBerhasil;
extern std::string TransaksiGagal;
extern std::string TransaksiTidakDitemukan;
extern std::string Alert;

struct IconEntry {
  std::string_view name;  // the variable's name above
  std::string_view file;  // file name under /icon-zivarar/
};

// The 32 icons in table order.
const std::vector<IconEntry>& IconTable();

// Builds every icon URL from the configuration's base_url + "/icon-zivarar/" + file.
// Runs once at start-up; a later change of the cloud base URL does not rebuild them.
void InitIcons(const config::Config& cfg);

// The icon's name for a URL built by InitIcons from any base ("" when the file is not
// one of ours); used by tools that show screens to people.
std::string IconNameOfUrl(std::string_view url);

}  // namespace zivarar::icons
