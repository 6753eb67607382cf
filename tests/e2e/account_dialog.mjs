// What browser tests do with the add-account dialog of a page.

// Opens the dialog, types the address and password and the server's host and port into the server
// fields (SMTP on the same host), and presses «Добавить».
export async function addAccountByHand(page, { email, password, host, port }) {
  await page.click("[data-testid=add-account]");
  await page.fill("[data-testid=account-email]", email);
  await page.fill("[data-testid=account-password]", password);
  await page.click("[data-testid=advanced-toggle]");
  await page.fill("[data-testid=imap-host]", host);
  await page.fill("[data-testid=imap-port]", String(port));
  await page.fill("[data-testid=smtp-host]", host);
  await page.click("[data-testid=add-account-submit]");
}
