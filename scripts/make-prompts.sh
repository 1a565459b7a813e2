#!/usr/bin/env bash
# Generates the Indonesian voice prompts as 44 100 Hz stereo MP3 files into <outdir>:
# espeak-ng speaks the text, sox makes it 44.1 kHz stereo, lame encodes it.
#   scripts/make-prompts.sh build/media/v2
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <outdir>" >&2
  exit 2
fi
out="$1"
for tool in espeak-ng sox lame; do
  command -v "$tool" >/dev/null || { echo "make-prompts: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# file name (without .mp3) | what the kiosk says
prompts=(
  "selamat_datang|Selamat datang"
  "selamat_jalan|Selamat jalan, hati-hati di jalan"
  "silahkan_tap_kartu_atau_tekan_tombol_tiket|Silahkan tap kartu atau tekan tombol tiket"
  "silahkan_tap_kartu_emoney_atau_scan_tiket_anda|Silahkan tap kartu e-money atau scan tiket anda"
  "silahkan_gunakan_qris_untuk_melakukan_pembayaran|Silahkan gunakan QRIS untuk melakukan pembayaran"
  "tap_kembali_kartu_anda|Tap kembali kartu anda"
  "saldo_anda_tidak_cukup|Saldo anda tidak cukup"
  "maaf_plat_nomor_anda_tidak_terdeteksi|Maaf, plat nomor anda tidak terdeteksi"
  "maaf_plat_nomor_anda_tidak_terdeteksi_out|Maaf, plat nomor anda tidak terdeteksi. Silahkan tap kartu e-money atau scan tiket anda"
  "jumalah_kendaraan_rawat_inap_anda_penuh|Jumlah kendaraan rawat inap anda penuh"
)

for entry in "${prompts[@]}"; do
  name="${entry%%|*}"
  text="${entry#*|}"
  espeak-ng -v id -s 150 -w "$tmp/$name.wav" "$text"
  sox "$tmp/$name.wav" -r 44100 -c 2 -b 16 "$tmp/$name.44k.wav"
  lame --quiet -b 128 --resample 44.1 "$tmp/$name.44k.wav" "$out/$name.mp3.part"
  mv "$out/$name.mp3.part" "$out/$name.mp3"
done
echo "make-prompts: ${#prompts[@]} prompts in $out"
