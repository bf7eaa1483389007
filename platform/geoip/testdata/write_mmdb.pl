#!/usr/bin/perl
# Writes a MaxMind DB country database for tests:
#   write_mmdb.pl OUTPUT IP_VERSION NETWORK=CODE...
# IP_VERSION is 4 or 6; CODE is a country code, or empty for a record
# without a country.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($output, $ip_version, @records) = @ARGV;
die "usage: $0 OUTPUT 4|6 NETWORK=CODE...\n" unless defined $ip_version && ($ip_version == 4 || $ip_version == 6);

my %types = (country => 'map', iso_code => 'utf8_string', note => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => $ip_version,
    record_size              => 24,
    database_type            => 'GeoLite2-Country',
    languages                => ['en'],
    description              => { en => 'test database' },
    # Keep documentation ranges such as 192.0.2.0/24, which tests use.
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } },
);
for my $r (@records) {
    my ($network, $code) = split /=/, $r, 2;
    my $data = (defined $code && $code ne '') ? { country => { iso_code => $code } } : { note => 'no country' };
    $tree->insert_network($network, $data);
}
open my $fh, '>:raw', $output or die "open $output: $!\n";
$tree->write_tree($fh);
close $fh or die "close $output: $!\n";
