#!/usr/bin/perl
# The acceptance run's test tone and its measurement. Perl, because every Mac has it
# without Xcode's tools (python3 comes only with them) and Debian's perl-base runs the same
# file in the unit test that checks it on known signals.
#
#   tone.pl wav <file> <seconds> <dbfs>           1 kHz, 48 kHz 16-bit stereo WAV, for afplay
#   tone.pl raw <file> <seconds> <dbfs> <hz> ...  16 kHz mono s16le, the sum of a sine per <hz>
#                                                  each at <dbfs> (the unit test's signals)
#   tone.pl check <file> <dbfs>                    judges a 16 kHz mono s16le capture
#
# A level is a sine's peak relative to full scale (32768), so −12 dBFS is an amplitude of
# 8231. `check` takes the loudest second of the capture (in quarter-second steps) and prints
# "<hz> Hz, <share> of the energy within 1000 ± 2 Hz, <level> dBFS": <hz> the strongest
# frequency between 900 and 1100 Hz (0.1 Hz steps near the peak), <share> of a
# Hann-windowed second, <level> from the second's RMS (× √2, a sine's peak). It exits 0 when
# <hz> is 1000 ± 2, <share> at least 0.9 and <level> within 3 dB of <dbfs>, else 1.
use strict;
use warnings;

my $rate = 16000;
my $pi = 4 * atan2(1, 1);

sub amplitude { return 32768 * 10**($_[0] / 20); }

sub write_file {
  my ($path, $bytes) = @_;
  open(my $out, '>:raw', $path) or die "tone.pl: $path: $!\n";
  print $out $bytes or die "tone.pl: $path: $!\n";
  close($out) or die "tone.pl: $path: $!\n";
}

sub wav {
  my ($path, $seconds, $dbfs) = @_;
  my ($wav_rate, $a, $frames) = (48000, amplitude($dbfs), int(48000 * $seconds));
  my $data = '';
  for my $n (0 .. $frames - 1) {
    my $s = int(sprintf('%.0f', $a * sin(2 * $pi * 1000 * $n / $wav_rate)));
    $data .= pack('s<s<', $s, $s);
  }
  # RIFF header: PCM (1), 2 channels, rate, bytes per second, block align 4, 16 bits.
  my $header = 'RIFF' . pack('V', 36 + length $data) . 'WAVEfmt '
    . pack('VvvVVvv', 16, 1, 2, $wav_rate, $wav_rate * 4, 4, 16) . 'data' . pack('V', length $data);
  write_file($path, $header . $data);
}

sub raw {
  my ($path, $seconds, $dbfs, @hz) = @_;
  my $a = amplitude($dbfs);
  my @samples;
  for my $n (0 .. int($rate * $seconds) - 1) {
    my $v = 0;
    $v += $a * sin(2 * $pi * $_ * $n / $rate) for @hz;
    $v = $v > 32767 ? 32767 : $v < -32768 ? -32768 : $v;
    push @samples, int(sprintf('%.0f', $v));
  }
  write_file($path, pack('s<*', @samples));
}

# The power of `hz` in the windowed block (Goertzel): |X(hz)|².
sub power {
  my ($hz, $x) = @_;
  my $c = 2 * cos(2 * $pi * $hz / $rate);
  my ($s1, $s2) = (0, 0);
  for my $v (@$x) { ($s1, $s2) = ($v + $c * $s1 - $s2, $s1); }
  return $s1 * $s1 + $s2 * $s2 - $c * $s1 * $s2;
}

sub check {
  my ($path, $dbfs) = @_;
  open(my $in, '<:raw', $path) or die "tone.pl: $path: $!\n";
  my $bytes = do { local $/; <$in> } // '';
  my @x = unpack('s<*', $bytes);
  if (@x < $rate) {
    printf "%.2f s of PCM: less than the second it takes\n", @x / $rate;
    return 1;
  }
  # The loudest second, in quarter seconds.
  my ($quarter, @energy) = ($rate / 4);
  for (my $i = 0; $i + $quarter <= @x; $i += $quarter) {
    my $e = 0;
    $e += $_ * $_ for @x[$i .. $i + $quarter - 1];
    push @energy, $e;
  }
  my ($best, $loudest) = (0, -1);
  for my $q (0 .. @energy - 4) {
    my $e = $energy[$q] + $energy[$q + 1] + $energy[$q + 2] + $energy[$q + 3];
    ($best, $loudest) = ($q, $e) if $e > $loudest;
  }
  my @second = map { $_ / 32768 } @x[$best * $quarter .. $best * $quarter + $rate - 1];
  my $mean_square = 0;
  $mean_square += $_ * $_ for @second;
  $mean_square /= $rate;
  my $level = $mean_square > 0 ? 20 * log(sqrt(2 * $mean_square)) / log(10) : -999;

  # A Hann window keeps a tone that falls between two 1 Hz bins within ±2 bins of it.
  my @w = map { $second[$_] * 0.5 * (1 - cos(2 * $pi * $_ / $rate)) } 0 .. $rate - 1;
  my $windowed = 0;
  $windowed += $_ * $_ for @w;
  # One-sided bins of a 1 s block are 1 Hz apart: by Parseval, bin k carries 2|X(k)|²/N.
  my $band = 0;
  $band += 2 * power($_, \@w) / $rate for 998 .. 1002;
  my $share = $windowed > 0 ? $band / $windowed : 0;
  my ($peak, $peak_power) = (900, -1);
  for my $step (0 .. 200) {
    my $p = power(900 + $step, \@w);
    ($peak, $peak_power) = (900 + $step, $p) if $p > $peak_power;
  }
  my $coarse = $peak;
  for my $step (-10 .. 10) {
    my $hz = $coarse + $step / 10;
    my $p = power($hz, \@w);
    ($peak, $peak_power) = ($hz, $p) if $p > $peak_power;
  }
  printf "%.1f Hz, %.3f of the energy within 1000 ± 2 Hz, %.1f dBFS\n", $peak, $share, $level;
  return abs($peak - 1000) <= 2 && $share >= 0.9 && abs($level - $dbfs) <= 3 ? 0 : 1;
}

my $command = shift @ARGV // '';
if ($command eq 'wav' && @ARGV == 3) { wav(@ARGV); exit 0; }
if ($command eq 'raw' && @ARGV >= 4) { raw(@ARGV); exit 0; }
if ($command eq 'check' && @ARGV == 2) { exit check(@ARGV); }
die "usage: tone.pl wav <file> <seconds> <dbfs> | raw <file> <seconds> <dbfs> <hz> ... | check <file> <dbfs>\n";
