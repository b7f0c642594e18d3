<?php
// The helper against the shared vectors: every token and parameter made byte
// for byte, every refusal refused. `php vectors_test.php` exits 1 on any
// failure and names each.
declare(strict_types=1);

require __DIR__ . '/DvzelServer.php';

use Dvzel\DvzelServer;
use Dvzel\DvzelServerException;

$dir = __DIR__ . '/../vectors';
$vectors = json_decode(file_get_contents("$dir/vectors.json"), true, 16, JSON_THROW_ON_ERROR);
$signingKey = file_get_contents($dir . '/' . $vectors['keys']['tokenSigningKey']);
$paramKey = file_get_contents($dir . '/' . $vectors['keys']['paramKey']);

$failures = 0;
$checks = 0;
function check(string $name, bool $ok, string $detail = ''): void
{
    global $failures, $checks;
    ++$checks;
    if (!$ok) {
        ++$failures;
        fwrite(STDERR, "FAIL $name $detail\n");
    }
}
function refuses(string $name, callable $call): void
{
    try {
        $call();
        check($name, false, '(not refused)');
    } catch (DvzelServerException) {
        check($name, true);
    }
}

foreach ($vectors['tokens'] as $v) {
    $token = DvzelServer::signSessionToken($signingKey, $v['sid'], $v['origin'], $v['ts'], $v['exp']);
    check("token: {$v['name']}", $token === $v['token'], "\n  got      $token\n  expected {$v['token']}");
}
foreach ($vectors['params'] as $v) {
    $text = DvzelServer::encryptLegacyParam($paramKey, $v['text']);
    check("parameter: {$v['name']}", $text === $v['encrypted'], "got $text");
}
foreach ($vectors['refusals']['tokens'] as $v) {
    refuses("refused token: {$v['name']}",
        fn () => DvzelServer::signSessionToken($signingKey, $v['sid'], $v['origin'], $v['ts'], $v['exp']));
}
foreach ($vectors['refusals']['params'] as $v) {
    refuses("refused parameter: {$v['name']}", fn () => DvzelServer::encryptLegacyParam($paramKey, $v['text']));
}
refuses('invalid UTF-8', fn () => DvzelServer::signSessionToken($signingKey, "\xff", 'https://a.test'));
refuses('a key that is not RSA', fn () => DvzelServer::signSessionToken('not a key', 's', 'https://a.test'));

$before = (int) floor(microtime(true) * 1000);
$token = DvzelServer::signSessionToken($signingKey, 's', 'https://a.test');
$payload = json_decode(base64_decode(strtr(explode('.', $token)[0], '-_', '+/')), true);
check('default lifetime', $payload['exp'] - $payload['ts'] === 5 * 60 * 1000 && $payload['ts'] >= $before);

echo "$checks checks, $failures failed\n";
exit($failures === 0 ? 0 : 1);
