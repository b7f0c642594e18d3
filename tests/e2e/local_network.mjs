// The browser's local-network permission for the browser tests: set through
// the DevTools protocol for a page's own browser context. The setting lasts
// as long as the protocol session, which stays open until the browser closes.
//
// A page the test fulfils itself (page.route) has no address of its own, and
// Chromium treats it as a public site: such a page needs the permission to
// reach 127.0.0.1.
export async function setLocalNetworkPermission(browser, origin, setting) {
  const cdp = await browser.newBrowserCDPSession();
  const { targetInfos } = await cdp.send('Target.getTargets');
  const target = targetInfos.find((info) => info.type === 'page' && info.url.startsWith(origin));
  if (!target) throw new Error(`no page of ${origin} to set the permission for`);
  // Chromium 156 keeps 127.0.0.1 as "loopback-network", other local
  // addresses as "local-network", and knows the older "local-network-access".
  for (const name of ['loopback-network', 'local-network', 'local-network-access']) {
    await cdp.send('Browser.setPermission', {
      permission: { name }, setting, origin, browserContextId: target.browserContextId,
    });
  }
}
