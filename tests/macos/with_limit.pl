#!/usr/bin/perl
# Runs a command under a time limit, where no `timeout` command is (a stock Mac), with only
# what every perl has (Debian's perl-base included).
#
#   with_limit.pl <seconds> <command> [argument ...]
#
# The command runs in a process group of its own. After <seconds> the group gets SIGTERM,
# and SIGKILL 5 s later if anything in it is still there, so a command that starts others
# (scripts/test.sh) is ended whole. SIGTERM, SIGINT and SIGHUP sent to this program are
# passed on to the group, so `kill $!` stops a command started with `with_limit.pl … &`.
# Exits with the command's status, 128 + n when signal n ended it (as a shell reports it),
# 124 when the limit ended it, 127 when it could not be started.
use strict;
use warnings;
use POSIX ();

my $seconds = shift @ARGV;
die "usage: with_limit.pl <seconds> <command> [argument ...]\n"
  unless defined $seconds && $seconds =~ /^[1-9][0-9]*$/ && @ARGV;

# Handlers first, so that a signal which comes once the command runs is never lost; none
# reaches the group before the fork has given us its number.
my $child = 0;
my $timed_out = 0;
for my $name (qw(TERM INT HUP)) {
  $SIG{$name} = sub { kill $name, -$child if $child };
}
$SIG{ALRM} = sub {
  return unless $child;
  kill(($timed_out++ ? 'KILL' : 'TERM'), -$child);
  alarm 5;
};

$child = fork();
die "with_limit.pl: fork: $!\n" unless defined $child;
if ($child == 0) {
  # Caught signals revert to their defaults across exec; ignored ones stay ignored.
  setpgrp(0, 0);
  { no warnings 'exec'; exec { $ARGV[0] } @ARGV; }
  warn "with_limit.pl: $ARGV[0]: $!\n";
  POSIX::_exit(127);
}
alarm $seconds;
# Perl restarts the wait after running a handler.
waitpid($child, 0);
my $status = $?;
alarm 0;
exit 124 if $timed_out;
exit(($status & 127) ? 128 + ($status & 127) : $status >> 8);
