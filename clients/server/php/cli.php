<?php
// php cli.php token --key FILE --sid SID --origin ORIGIN [--ts MS] [--exp MS]
// php cli.php encrypt --key FILE TEXT
// Prints one token or encrypted parameter; exit 2 with the reason on bad input.
declare(strict_types=1);

require __DIR__ . '/DvzelServer.php';

use Dvzel\DvzelServer;
use Dvzel\DvzelServerException;

$args = array_slice($argv, 1);
$command = array_shift($args);
$named = [];
$rest = [];
for ($i = 0; $i < count($args); ++$i) {
    if (str_starts_with($args[$i], '--') && $i + 1 < count($args)) {
        $named[substr($args[$i], 2)] = $args[++$i];
    } else {
        $rest[] = $args[$i];
    }
}
$millis = fn (?string $text) => $text === null ? null
    : (preg_match('/^[0-9]+$/D', $text) === 1 ? (int) $text : $text);

try {
    $keyFile = $named['key'] ?? null;
    $key = $keyFile === null ? false : @file_get_contents($keyFile);
    if ($key === false) {
        throw new DvzelServerException('--key FILE is needed and must be readable');
    }
    if ($command === 'token') {
        echo DvzelServer::signSessionToken(
            $key,
            $named['sid'] ?? null,
            $named['origin'] ?? null,
            $millis($named['ts'] ?? null),
            $millis($named['exp'] ?? null)
        ), "\n";
    } elseif ($command === 'encrypt' && count($rest) === 1) {
        echo DvzelServer::encryptLegacyParam($key, $rest[0]), "\n";
    } else {
        throw new DvzelServerException(
            'usage: cli.php token --key FILE --sid SID --origin ORIGIN [--ts MS] [--exp MS] | encrypt --key FILE TEXT'
        );
    }
} catch (DvzelServerException $error) {
    fwrite(STDERR, 'dvzel-server: ' . $error->getMessage() . "\n");
    exit(2);
}
